// The disk model: one logical unit of the emulated USB mass-storage device. It carries out one
// CDB at a time against its medium and a data buffer and answers with an outcome whose device
// status code goes back to the driver; REQUEST SENSE then tells the reason in sense data.
// Runs on: Execute on the thread that submits the transfer to the bus, at its IRQL; the scripted
// actions on the thread of the fault's time (docs/time.md); one lock serialises them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/emulated/backing_store.h"
#include "devices/emulated/cdb.h"
#include "devices/emulated/conditions.h"
#include "devices/emulated/medium_state.h"
#include "devices/emulated/time.h"

namespace device {

enum class UnitKind { Disk, CdRom };

// 512 bytes for a disk, 2048 for a CD-type unit.
std::uint32_t BlockSizeOf(UnitKind kind);

struct BlockRange {
    std::uint64_t first;
    std::uint64_t count;
};

struct DiskSettings {
    UnitKind kind = UnitKind::Disk;
    // A disk's medium is fixed unless this is set, as the target system's stick (QEMU's) said
    // of itself, so that its class driver never looked at it once a second; a card reader's or
    // a removable stick's is removable. A CD-type unit's medium is removable whatever this says.
    bool removable = false;
    std::string vendor = "BULKSCSI";
    std::string product = "Emulated Stick";
    std::string revision = "1.00";
    bool writeProtected = false;
    bool mediumPresent = true;
    std::vector<BlockRange> badBlocks;
    // Size of the in-memory medium made when the unit is given no backing store.
    std::uint64_t capacityBlocks = 131072;
    LoadDelay loadDelay;
    // As QEMU's device answered: a unit it has not brought up yet refuses this many of the
    // first commands that need the medium with ILLEGAL REQUEST, logical unit not supported
    // (05/25/00); and with the flag an empty drive answers so in place of medium not present
    // for as long as it is empty.
    unsigned notSupportedAnswers = 0;
    bool emptyAnswersNotSupported = false;
};

enum class DataDirection { Unspecified, In, Out };

// The host's side of the data phase: its buffer (DataLength bytes) and, when the transport
// knows it, the direction the host expects.
struct DataPhase {
    std::span<std::uint8_t> buffer;
    DataDirection direction = DataDirection::Unspecified;
};

struct CommandResult {
    CommandResult() = default;
    // A bare condition converts: a failed command moves nothing.
    CommandResult(Condition outcome, std::uint32_t moved = 0,
                  std::optional<std::uint32_t> failingBlock = std::nullopt)
        : condition(outcome), bytesMoved(moved), information(failingBlock)
    {
    }

    Condition condition = Condition::Good;
    std::uint32_t bytesMoved = 0;
    std::optional<std::uint32_t> information;  // the failing LBA of a medium error
};

class UsbDisk {
public:
    // Without a store the unit gets an in-memory medium of settings.capacityBlocks blocks;
    // with one, the store's size sets the capacity. Throws std::invalid_argument for settings
    // a unit cannot have (identity strings too long or not printable ASCII, no whole block).
    explicit UsbDisk(DiskSettings settings, std::unique_ptr<BackingStore> store = nullptr);

    CommandResult Execute(CdbBytes cdb, DataPhase data, Time now);

    // Scripted media actions and faults; safe from any thread.
    void Eject();
    void Load(Time now);
    void SetWriteProtected(bool writeProtected);
    void AddBadRange(BlockRange range);
    // While set, every command but REQUEST SENSE fails with a hardware error.
    void SetHardwareFault(bool fault);
    void Flush();

    UnitKind Kind() const { return settings_.kind; }
    std::uint32_t BlockSize() const { return blockSize_; }
    std::uint64_t CapacityBlocks() const { return blocks_; }

private:
    using Handler = CommandResult (UsbDisk::*)(CdbBytes cdb, DataPhase data, Time now);
    struct CommandEntry;
    static const CommandEntry *Find(std::uint8_t opcode, UnitKind kind);

    CommandResult Run(CdbBytes cdb, DataPhase data, Time now);
    Condition Admit(MediumAccess access, Time now);
    CommandResult TestUnitReady(CdbBytes cdb, DataPhase data, Time now);
    CommandResult RequestSense(CdbBytes cdb, DataPhase data, Time now);
    CommandResult Inquiry(CdbBytes cdb, DataPhase data, Time now);
    CommandResult ModeSense6(CdbBytes cdb, DataPhase data, Time now);
    CommandResult ModeSense10(CdbBytes cdb, DataPhase data, Time now);
    CommandResult StartStopUnit(CdbBytes cdb, DataPhase data, Time now);
    CommandResult PreventAllow(CdbBytes cdb, DataPhase data, Time now);
    CommandResult ReadCapacity10(CdbBytes cdb, DataPhase data, Time now);
    CommandResult Read10(CdbBytes cdb, DataPhase data, Time now);
    CommandResult Write10(CdbBytes cdb, DataPhase data, Time now);
    CommandResult SynchronizeCache10(CdbBytes cdb, DataPhase data, Time now);
    CommandResult ReadToc(CdbBytes cdb, DataPhase data, Time now);

    CommandResult ModeSense(const ModeSenseCdb &cdb, DataPhase data) const;
    CommandResult Transfer(const ReadWrite10Cdb &cdb, DataPhase data, DataDirection direction);
    std::optional<CommandResult> CheckTransfer(const ReadWrite10Cdb &cdb, DataPhase data,
                                               DataDirection direction) const;
    std::optional<std::uint64_t> FirstBadBlock(std::uint64_t first, std::uint64_t count) const;
    bool WriteProtectedNow() const;
    bool Removable() const;

    mutable std::mutex mutex_;
    DiskSettings settings_;
    std::unique_ptr<BackingStore> store_;
    std::uint32_t blockSize_;
    std::uint64_t blocks_;
    MediumState medium_;
    bool preventRemoval_ = false;
    bool hardwareFault_ = false;
    unsigned notSupportedLeft_;
    std::optional<CommandResult> pendingSense_;
};

}  // namespace device
