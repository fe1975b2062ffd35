#include "devices/emulated/usb_disk.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "devices/emulated/parameter_data.h"
#include "devices/emulated/toc_data.h"
#include "standin/scsi.h"

namespace device {
namespace {

constexpr std::uint32_t kDiskBlockBytes = 512;
constexpr std::uint32_t kCdBlockBytes = 2048;

// Sends response data cut to the CDB's allocation length. A device with more to send than the
// host's buffer takes fails with a phase error (USB MSC BOT 6.7, case Hi < Di); sending less is
// a short transfer and succeeds.
CommandResult SendData(DataPhase data, const ParameterData &response,
                       std::size_t allocationLength)
{
    std::size_t length = std::min(response.size(), allocationLength);
    if (data.direction == DataDirection::Out || length > data.buffer.size()) {
        return {Condition::DataPhaseError};
    }
    std::copy_n(response.begin(), length, data.buffer.begin());
    return {Condition::Good, static_cast<std::uint32_t>(length)};
}

// SPC-4: INQUIRY data fields hold printable ASCII, left-aligned in a fixed width.
void CheckIdentityField(const char *field, const std::string &value, std::size_t width)
{
    bool printable = std::all_of(value.begin(), value.end(),
                                 [](char c) { return c >= 0x20 && c <= 0x7E; });
    if (value.size() > width || !printable) {
        throw std::invalid_argument(std::string("INQUIRY ") + field + " '" + value +
                                    "' does not fit: give at most " + std::to_string(width) +
                                    " printable ASCII characters");
    }
}

std::unique_ptr<BackingStore> StoreOrMemory(std::unique_ptr<BackingStore> store,
                                            const DiskSettings &settings)
{
    if (store) {
        return store;
    }
    std::uint32_t blockSize = BlockSizeOf(settings.kind);
    if (settings.capacityBlocks > std::numeric_limits<std::uint64_t>::max() / blockSize) {
        throw std::invalid_argument("capacity of " + std::to_string(settings.capacityBlocks) +
                                    " blocks is too large; give a smaller capacity");
    }
    return std::make_unique<MemoryStore>(settings.capacityBlocks * blockSize);
}

}  // namespace

std::uint32_t BlockSizeOf(UnitKind kind)
{
    return kind == UnitKind::CdRom ? kCdBlockBytes : kDiskBlockBytes;
}

struct UsbDisk::CommandEntry {
    std::uint8_t opcode;
    Handler handler;
    MediumAccess access;
    bool cdOnly;
};

// The commands a unit carries out. Columns: operation code, handler, {needs a ready medium,
// reports a pending unit attention}, CD-type units only.
const UsbDisk::CommandEntry *UsbDisk::Find(std::uint8_t opcode, UnitKind kind)
{
    static const std::array<CommandEntry, 12> kCommands{{
        {SCSIOP_TEST_UNIT_READY, &UsbDisk::TestUnitReady, {true, true}, false},
        {SCSIOP_REQUEST_SENSE, &UsbDisk::RequestSense, {false, false}, false},
        {SCSIOP_INQUIRY, &UsbDisk::Inquiry, {false, false}, false},
        {SCSIOP_MODE_SENSE, &UsbDisk::ModeSense6, {false, true}, false},
        {SCSIOP_START_STOP_UNIT, &UsbDisk::StartStopUnit, {false, true}, false},
        {SCSIOP_MEDIUM_REMOVAL, &UsbDisk::PreventAllow, {false, true}, false},
        {SCSIOP_READ_CAPACITY, &UsbDisk::ReadCapacity10, {true, true}, false},
        {SCSIOP_READ, &UsbDisk::Read10, {true, true}, false},
        {SCSIOP_WRITE, &UsbDisk::Write10, {true, true}, false},
        {SCSIOP_SYNCHRONIZE_CACHE, &UsbDisk::SynchronizeCache10, {true, true}, false},
        {SCSIOP_READ_TOC, &UsbDisk::ReadToc, {true, true}, true},
        {SCSIOP_MODE_SENSE10, &UsbDisk::ModeSense10, {false, true}, false},
    }};
    for (const CommandEntry &entry : kCommands) {
        if (entry.opcode == opcode) {
            return entry.cdOnly && kind != UnitKind::CdRom ? nullptr : &entry;
        }
    }
    return nullptr;
}

UsbDisk::UsbDisk(DiskSettings settings, std::unique_ptr<BackingStore> store)
    : settings_(std::move(settings)),
      store_(StoreOrMemory(std::move(store), settings_)),
      blockSize_(BlockSizeOf(settings_.kind)),
      blocks_(store_->Size() / blockSize_),
      medium_(settings_.mediumPresent, settings_.loadDelay),
      notSupportedLeft_(settings_.notSupportedAnswers)
{
    CheckIdentityField("vendor", settings_.vendor, 8);
    CheckIdentityField("product", settings_.product, 16);
    CheckIdentityField("revision", settings_.revision, 4);
    if (blocks_ == 0) {
        throw std::invalid_argument("the medium of " + std::to_string(store_->Size()) +
                                    " bytes holds no whole " + std::to_string(blockSize_) +
                                    "-byte block; give it at least one block");
    }
}

CommandResult UsbDisk::Execute(CdbBytes cdb, DataPhase data, Time now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    CommandResult result = Run(cdb, data, now);
    if (result.condition != Condition::Good) {
        pendingSense_ = result;
    }
    return result;
}

// The steps every command passes, in order: a command the unit has, a CDB long enough for it,
// no hardware fault, a medium ready for it; then the command itself.
CommandResult UsbDisk::Run(CdbBytes cdb, DataPhase data, Time now)
{
    if (cdb.empty()) {
        return {Condition::InvalidField};
    }
    const CommandEntry *entry = Find(cdb[0], settings_.kind);
    if (entry == nullptr) {
        return {Condition::InvalidOpcode};
    }
    if (cdb.size() < CdbLengthOf(cdb[0])) {
        return {Condition::InvalidField};
    }
    if (hardwareFault_ && cdb[0] != SCSIOP_REQUEST_SENSE) {
        return {Condition::HardwareFault};
    }
    Condition admitted = Admit(entry->access, now);
    if (admitted != Condition::Good) {
        return {admitted};
    }
    return (this->*entry->handler)(cdb, data, now);
}

// The medium's own answer, but for a unit that is not there yet or an empty drive that says
// it is not there.
Condition UsbDisk::Admit(MediumAccess access, Time now)
{
    if (access.needsMedium && notSupportedLeft_ > 0) {
        --notSupportedLeft_;
        return Condition::LogicalUnitNotSupported;
    }
    Condition admitted = medium_.Admit(access, now);
    if (admitted == Condition::NoMedium && settings_.emptyAnswersNotSupported) {
        return Condition::LogicalUnitNotSupported;
    }
    return admitted;
}

// SPC-4 TEST UNIT READY: the medium check before it is the whole command.
CommandResult UsbDisk::TestUnitReady(CdbBytes, DataPhase, Time) { return {}; }

// SPC-4 REQUEST SENSE: the sense of the last failed command, reported once; NO SENSE when
// there is none.
CommandResult UsbDisk::RequestSense(CdbBytes cdb, DataPhase data, Time)
{
    CommandResult last = pendingSense_.value_or(CommandResult{});
    ParameterData sense = FixedSenseData(SenseOf(last.condition), last.information);
    CommandResult result = SendData(data, sense, ParseRequestSense(cdb).allocationLength);
    if (result.condition == Condition::Good) {
        pendingSense_.reset();
    }
    return result;
}

// SPC-4 INQUIRY: standard data only; this unit has no vital product data pages.
CommandResult UsbDisk::Inquiry(CdbBytes cdb, DataPhase data, Time)
{
    InquiryCdb fields = ParseInquiry(cdb);
    if (fields.vitalProductData || fields.pageCode != 0) {
        return {Condition::InvalidField};
    }
    InquiryIdentity identity{
        settings_.kind == UnitKind::CdRom ? kCdDvdDevice : kDirectAccessDevice,
        Removable(), settings_.vendor, settings_.product, settings_.revision};
    return SendData(data, StandardInquiryData(identity), fields.allocationLength);
}

CommandResult UsbDisk::ModeSense6(CdbBytes cdb, DataPhase data, Time)
{
    return ModeSense(ParseModeSense6(cdb), data);
}

CommandResult UsbDisk::ModeSense10(CdbBytes cdb, DataPhase data, Time)
{
    return ModeSense(ParseModeSense10(cdb), data);
}

CommandResult UsbDisk::ModeSense(const ModeSenseCdb &cdb, DataPhase data) const
{
    ModeSenseMedium medium{WriteProtectedNow(), settings_.kind == UnitKind::Disk, blocks_,
                           blockSize_};
    std::optional<ParameterData> response = ModeSenseData(cdb, medium);
    if (!response) {
        return {Condition::InvalidField};
    }
    return SendData(data, *response, cdb.allocationLength);
}

// SBC-3 START STOP UNIT: with LOEJ, START loads the medium and no START ejects it, unless
// PREVENT ALLOW MEDIUM REMOVAL holds it in. Without LOEJ there is no motor to start or stop.
CommandResult UsbDisk::StartStopUnit(CdbBytes cdb, DataPhase, Time now)
{
    StartStopCdb fields = ParseStartStop(cdb);
    if (!fields.loadEject) {
        return {};
    }
    if (!Removable()) {
        return {Condition::InvalidField};
    }
    if (fields.start) {
        medium_.Load(now);
        return {};
    }
    if (preventRemoval_) {
        return {Condition::MediumRemovalPrevented};
    }
    medium_.Eject();
    return {};
}

CommandResult UsbDisk::PreventAllow(CdbBytes cdb, DataPhase, Time)
{
    preventRemoval_ = ParsePreventAllow(cdb).prevent;
    return {};
}

// SBC-3 READ CAPACITY(10): without PMI the LOGICAL BLOCK ADDRESS field must be zero.
CommandResult UsbDisk::ReadCapacity10(CdbBytes cdb, DataPhase data, Time)
{
    ReadCapacityCdb fields = ParseReadCapacity(cdb);
    if (!fields.partialMediumIndicator && fields.logicalBlockAddress != 0) {
        return {Condition::InvalidField};
    }
    return SendData(data, ReadCapacity10Data(blocks_, blockSize_), kReadCapacity10Bytes);
}

// The checks READ(10) and WRITE(10) share: the blocks lie on the medium (SBC-3: LBA OUT OF
// RANGE), and the host moves exactly those blocks' bytes in the command's direction, or the
// bulk-only transport ends in a phase error.
std::optional<CommandResult> UsbDisk::CheckTransfer(const ReadWrite10Cdb &cdb, DataPhase data,
                                                    DataDirection direction) const
{
    if (std::uint64_t{cdb.logicalBlockAddress} + cdb.transferLength > blocks_) {
        return CommandResult{Condition::LbaOutOfRange};
    }
    std::uint64_t bytes = std::uint64_t{cdb.transferLength} * blockSize_;
    bool directionAgrees =
        data.direction == DataDirection::Unspecified || data.direction == direction;
    if (bytes != data.buffer.size() || !directionAgrees) {
        return CommandResult{Condition::DataPhaseError};
    }
    return std::nullopt;
}

CommandResult UsbDisk::Read10(CdbBytes cdb, DataPhase data, Time)
{
    return Transfer(ParseReadWrite10(cdb), data, DataDirection::In);
}

CommandResult UsbDisk::Write10(CdbBytes cdb, DataPhase data, Time)
{
    return Transfer(ParseReadWrite10(cdb), data, DataDirection::Out);
}

// SBC-3 5.15 READ(10), and WRITE(10) the other way: the blocks the CDB names move between the
// medium and the host's buffer. A bad block fails the whole command and names itself.
CommandResult UsbDisk::Transfer(const ReadWrite10Cdb &cdb, DataPhase data,
                                DataDirection direction)
{
    if (auto refused = CheckTransfer(cdb, data, direction)) {
        return *refused;
    }
    bool writing = direction == DataDirection::Out;
    if (writing && WriteProtectedNow()) {
        return Condition::WriteProtected;
    }
    Condition failure = writing ? Condition::WriteError : Condition::UnrecoveredReadError;
    if (auto bad = FirstBadBlock(cdb.logicalBlockAddress, cdb.transferLength)) {
        return {failure, 0, static_cast<std::uint32_t>(*bad)};
    }
    std::uint64_t offset = std::uint64_t{cdb.logicalBlockAddress} * blockSize_;
    bool moved = writing ? store_->Write(offset, data.buffer) : store_->Read(offset, data.buffer);
    if (!moved) {
        return {failure, 0, cdb.logicalBlockAddress};
    }
    return {Condition::Good, static_cast<std::uint32_t>(data.buffer.size())};
}

// SBC-3 SYNCHRONIZE CACHE(10): the range lies where READ(10) has it, a count of 0 meaning to
// the last block. Every write already reaches the store at once, so making the store durable
// is the whole command; a store that cannot be made so loses writes: a write error.
CommandResult UsbDisk::SynchronizeCache10(CdbBytes cdb, DataPhase, Time)
{
    ReadWrite10Cdb range = ParseReadWrite10(cdb);
    if (range.logicalBlockAddress >= blocks_ ||
        std::uint64_t{range.logicalBlockAddress} + range.transferLength > blocks_) {
        return {Condition::LbaOutOfRange};
    }
    try {
        store_->Flush();
    } catch (const StoreError &) {
        return {Condition::WriteError};
    }
    return {};
}

// MMC-6 READ TOC/PMA/ATIP; a disk does not have the command at all.
CommandResult UsbDisk::ReadToc(CdbBytes cdb, DataPhase data, Time)
{
    ReadTocCdb fields = ParseReadToc(cdb);
    std::optional<ParameterData> response = ReadTocData(fields, blocks_);
    if (!response) {
        return {Condition::InvalidField};
    }
    return SendData(data, *response, fields.allocationLength);
}

std::optional<std::uint64_t> UsbDisk::FirstBadBlock(std::uint64_t first,
                                                    std::uint64_t count) const
{
    std::optional<std::uint64_t> found;
    for (const BlockRange &range : settings_.badBlocks) {
        std::uint64_t start = std::max(first, range.first);
        // Offsets from each range's start, so that no end is computed and nothing wraps.
        if (start - first < count && start - range.first < range.count &&
            (!found || start < *found)) {
            found = start;
        }
    }
    return found;
}

// A CD-type unit holds read-only media; a read-only store cannot take writes either.
bool UsbDisk::WriteProtectedNow() const
{
    return settings_.writeProtected || store_->ReadOnly() || settings_.kind == UnitKind::CdRom;
}

// A CD drive's medium always comes out.
bool UsbDisk::Removable() const
{
    return settings_.removable || settings_.kind == UnitKind::CdRom;
}

// Someone pulls the medium out: PREVENT ALLOW MEDIUM REMOVAL binds only START STOP UNIT.
void UsbDisk::Eject()
{
    std::lock_guard<std::mutex> lock(mutex_);
    medium_.Eject();
}

void UsbDisk::Load(Time now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    medium_.Load(now);
}

void UsbDisk::SetWriteProtected(bool writeProtected)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.writeProtected = writeProtected;
}

void UsbDisk::AddBadRange(BlockRange range)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.badBlocks.push_back(range);
}

void UsbDisk::SetHardwareFault(bool fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hardwareFault_ = fault;
}

void UsbDisk::Flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    store_->Flush();
}

}  // namespace device
