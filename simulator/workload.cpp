#include "simulator/workload.h"

#include <algorithm>

#include "platform/scsiport/srb_text.h"

namespace sim {
namespace {

using classdriver::IoResult;
using classdriver::IoStatus;

// The pattern pass moves this much per request, several SRBs deep.
constexpr std::uint64_t kPassBytes = std::uint64_t{1} << 20;
// The random mix is what a file system sends, as seen on the target system: reads of one
// block to this much, and writes of one cluster of this much, on a cluster's boundary.
constexpr std::uint64_t kMixLargestBytes = 64 * 1024;
constexpr std::uint64_t kClusterBytes = 4 * 1024;
// A random operation counts this many blocks of progress.
constexpr std::uint64_t kOperationWork = 64;
constexpr std::size_t kMismatchesKept = 10;
// A file copy reads the file this much at a time.
constexpr std::uint64_t kFileReadBytes = 64 * 1024;

// A piece of a write that was never sent, or that the unit refused before its data phase,
// left its blocks as they were; one that failed otherwise may have written some of them.
bool MediumUntouched(const classdriver::PieceResult &piece)
{
    if (!piece.sent) {
        return true;
    }
    if (!piece.answered) {
        return false;
    }
    if (piece.sense) {
        UCHAR key = piece.sense->key;
        return key == SCSI_SENSE_NOT_READY || key == SCSI_SENSE_DATA_PROTECT ||
               key == SCSI_SENSE_ILLEGAL_REQUEST;
    }
    UCHAR status = SRB_STATUS(piece.srbStatus);
    return status == SRB_STATUS_BUSY || status == SRB_STATUS_INVALID_REQUEST ||
           status == SRB_STATUS_SELECTION_TIMEOUT;
}

std::string Describe(const char *operation, const IoResult &result)
{
    if (result.status == IoStatus::Hung) {
        return std::string(operation) + ": given up after bus resets";
    }
    std::string what = result.sense ? classdriver::DescribeSense(*result.sense)
                                     : standin::SrbStatusName(result.srbStatus);
    return std::string(operation) + ": " + what;
}

}  // namespace

VerifyWorkload::VerifyWorkload(classdriver::ClassDriver &driver,
                               std::vector<UnitReference> &references, std::uint64_t operations,
                               std::uint64_t seed, Progress progress, bool writes,
                               FileReads fileReads)
    : driver_(driver), references_(references), operations_(operations), random_(seed),
      fileReads_(fileReads), hostRandom_(seed), progress_(std::move(progress)), writes_(writes)
{
    for (unsigned unit = 0; unit < references_.size(); ++unit) {
        workTotal_ += references_[unit].Blocks() * (Writable(unit) ? 2 : 1);
    }
    workTotal_ += operations_ * kOperationWork;
    if (std::optional<unsigned> unit = FileUnit()) {
        workTotal_ += FileBlocks(*unit);
    }
}

WorkloadResult VerifyWorkload::Run()
{
    if (PatternPass("pattern write", true) && PatternPass("pattern read", false) &&
        RandomMix()) {
        FileRead();
    }
    return result_;
}

bool VerifyWorkload::Writable(unsigned unit) const
{
    return writes_ && !driver_.Units()[unit].ReadOnly();
}

// Requests are at most kPassBytes long, so their size fits any host's size_t.
std::span<std::uint8_t> VerifyWorkload::Buffer(unsigned unit, std::uint64_t count)
{
    auto bytes = static_cast<std::size_t>(count * references_[unit].BlockSize());
    if (buffer_ == nullptr || buffer_->size() < bytes) {
        buffer_ = std::make_shared<standin::SystemBuffer>(bytes);
    }
    return {buffer_->data(), bytes};
}

// Every block of every unit taking part, in requests of kPassBytes: written with the pattern,
// or read and checked. A unit that cannot be written is only read.
bool VerifyWorkload::PatternPass(const std::string &name, bool write)
{
    std::vector<unsigned> units;
    // A unit that was not ready at the start has no size, and no block to pass over.
    for (unsigned unit = 0; unit < references_.size(); ++unit) {
        if ((!write || Writable(unit)) && references_[unit].Blocks() != 0) {
            units.push_back(unit);
        }
    }
    if (units.empty()) {
        return true;
    }
    BeginPhase(name);
    for (unsigned unit : units) {
        std::uint64_t blocks = references_[unit].Blocks();
        std::uint64_t step = kPassBytes / references_[unit].BlockSize();
        for (std::uint64_t first = 0; first < blocks; first += step) {
            std::uint64_t count = std::min(step, blocks - first);
            if (!(write ? Write(unit, first, count) : Read(unit, first, count))) {
                return false;
            }
            Advance(count);
        }
    }
    EndPhase();
    return true;
}

bool VerifyWorkload::RandomMix()
{
    std::vector<unsigned> usable;
    for (unsigned unit = 0; unit < references_.size(); ++unit) {
        if (references_[unit].Blocks() != 0) {
            usable.push_back(unit);
        }
    }
    if (operations_ == 0 || usable.empty()) {
        return true;
    }
    BeginPhase("random mix");
    for (std::uint64_t done = 0; done < operations_; ++done) {
        unsigned unit = usable[random_() % usable.size()];
        std::uint64_t blocks = references_[unit].Blocks();
        std::uint64_t blockSize = references_[unit].BlockSize();
        bool write = Writable(unit) && random_() % 2 == 0;
        std::uint64_t largest =
            std::max<std::uint64_t>(1, (write ? kClusterBytes : kMixLargestBytes) / blockSize);
        std::uint64_t count = std::min(blocks, write ? largest : 1 + random_() % largest);
        std::uint64_t first = random_() % (blocks - count + 1);
        if (write) {
            first -= first % count;
        }
        if (!(write ? Write(unit, first, count) : Read(unit, first, count))) {
            return false;
        }
        Advance(kOperationWork);
    }
    EndPhase();
    return true;
}

// The file lies at the start of the first unit that has blocks.
std::optional<unsigned> VerifyWorkload::FileUnit() const
{
    for (unsigned unit = 0; unit < references_.size(); ++unit) {
        if (references_[unit].Blocks() != 0) {
            return unit;
        }
    }
    return std::nullopt;
}

std::uint64_t VerifyWorkload::FileBlocks(unsigned unit) const
{
    std::uint64_t perRead = std::max<std::uint64_t>(1, kFileReadBytes / references_[unit].BlockSize());
    return std::min(references_[unit].Blocks(), fileReads_.reads * perRead);
}

// The file 64 KiB at a time, each read sent only once the one before it has come back and the
// host has done its own work, so that the gaps between reads are the host's as well as the
// driver's.
bool VerifyWorkload::FileRead()
{
    std::optional<unsigned> unit = FileUnit();
    if (!unit || fileReads_.reads == 0) {
        return true;
    }
    BeginPhase("file read");
    std::uint64_t blocks = FileBlocks(*unit);
    std::uint64_t step = std::max<std::uint64_t>(1, kFileReadBytes / references_[*unit].BlockSize());
    for (std::uint64_t first = 0; first < blocks; first += step) {
        if (first != 0) {
            HostWork();
        }
        std::uint64_t count = std::min(step, blocks - first);
        if (!Read(*unit, first, count)) {
            return false;
        }
        Advance(count);
    }
    EndPhase();
    return true;
}

// Drawn with the generator's own bits, not a standard distribution, so that a seed gives the
// same times with every standard library.
void VerifyWorkload::HostWork()
{
    auto least = static_cast<std::uint64_t>(fileReads_.hostTime.least.count());
    auto most = static_cast<std::uint64_t>(fileReads_.hostTime.most.count());
    std::uint64_t microseconds = least + hostRandom_() % (most - least + 1);
    double share = static_cast<double>(hostRandom_() >> 11) * 0x1.0p-53;
    driver_.Pause(microseconds, share < fileReads_.hostTime.tickWaitShare);
}

bool VerifyWorkload::Write(unsigned unit, std::uint64_t first, std::uint64_t count)
{
    UnitReference &reference = references_[unit];
    std::span<std::uint8_t> data = Buffer(unit, count);
    std::uint32_t stamp = reference.NextStamp();
    reference.FillPattern(first, stamp, data);
    IoResult result = driver_.Write(unit, first, data, buffer_);
    PhaseResult &phase = result_.phases.back();
    ++phase.operations;
    if (result.Ok()) {
        reference.Wrote(first, count, stamp);
        phase.bytes += data.size();
    } else {
        Settle(reference, result, stamp);
    }
    return Continues("WRITE(10)", result);
}

// A failed write, piece by piece: what was written holds the new pattern, what was never
// sent or was refused holds what it held, and only the rest is unknown.
void VerifyWorkload::Settle(UnitReference &reference, const IoResult &result, std::uint32_t stamp)
{
    for (const classdriver::PieceResult &piece : result.pieces) {
        if (piece.Ok()) {
            reference.Wrote(piece.span.logicalBlock, piece.span.blocks, stamp);
        } else if (!MediumUntouched(piece)) {
            reference.Lost(piece.span.logicalBlock, piece.span.blocks);
        }
    }
}

bool VerifyWorkload::Read(unsigned unit, std::uint64_t first, std::uint64_t count)
{
    std::span<std::uint8_t> data = Buffer(unit, count);
    IoResult result = driver_.Read(unit, first, data, buffer_);
    PhaseResult &phase = result_.phases.back();
    ++phase.operations;
    if (!result.Ok()) {
        return Continues("READ(10)", result);
    }
    phase.bytes += data.size();
    CheckResult check = references_[unit].Check(first, data);
    bool continues = true;
    if (Unknown(unit, first, count)) {
        CheckResult again = ReadAgain(unit, first, data, continues);
        check.compared += again.compared;
        check.mismatched += again.mismatched;
        if (again.firstMismatch && (!check.firstMismatch || *again.firstMismatch < *check.firstMismatch)) {
            check.firstMismatch = again.firstMismatch;
        }
    }
    Count(check, unit);
    return continues;
}

// Whether some of the blocks should hold what they held before the run, and that is unknown.
bool VerifyWorkload::Unknown(unsigned unit, std::uint64_t first, std::uint64_t count) const
{
    const UnitReference &reference = references_[unit];
    if (reference.KnowsInitial()) {
        return false;
    }
    for (std::uint64_t block = first; block < first + count; ++block) {
        if (reference.FromBefore(block)) {
            return true;
        }
    }
    return false;
}

// The blocks that should hold what they held before the run, whose content is not known, read
// a second time: a medium that answers the same twice holds what it held.
CheckResult VerifyWorkload::ReadAgain(unsigned unit, std::uint64_t first,
                                      std::span<const std::uint8_t> data, bool &continues)
{
    const UnitReference &reference = references_[unit];
    again_.resize(data.size());
    IoResult result = driver_.Read(unit, first, again_);
    PhaseResult &phase = result_.phases.back();
    ++phase.operations;
    CheckResult check;
    continues = Continues("READ(10)", result);
    if (!result.Ok()) {
        return check;
    }
    phase.bytes += again_.size();
    std::uint32_t blockSize = reference.BlockSize();
    for (std::size_t offset = 0; offset + blockSize <= data.size(); offset += blockSize) {
        std::uint64_t block = first + offset / blockSize;
        if (!reference.FromBefore(block)) {
            continue;
        }
        ++check.compared;
        if (!std::equal(data.begin() + offset, data.begin() + offset + blockSize, again_.begin() + offset)) {
            ++check.mismatched;
            check.firstMismatch = check.firstMismatch.value_or(block);
        }
    }
    return check;
}

void VerifyWorkload::Count(const CheckResult &check, unsigned unit)
{
    result_.check.compared += check.compared;
    result_.check.mismatched += check.mismatched;
    result_.check.skipped += check.skipped;
    if (check.firstMismatch && result_.mismatches.size() < kMismatchesKept) {
        result_.mismatches.push_back({unit, *check.firstMismatch, result_.phases.back().name});
    }
}

// An error is counted and the workload goes on; a hung adapter or a stop ends it.
bool VerifyWorkload::Continues(const char *operation, const IoResult &result)
{
    switch (result.status) {
    case IoStatus::Success:
        return true;
    case IoStatus::Failed:
    case IoStatus::NoMedium:
        ++result_.ioErrors[Describe(operation, result)];
        return true;
    case IoStatus::Hung:
        ++result_.ioErrors[Describe(operation, result)];
        result_.hung = true;
        break;
    case IoStatus::Stopped:
        result_.stopped = true;
        break;
    }
    EndPhase();
    return false;
}

void VerifyWorkload::BeginPhase(const std::string &name)
{
    PhaseResult phase;
    phase.name = name;
    phase.startedAt = driver_.Now();
    result_.phases.push_back(phase);
    progress_(workTotal_ ? static_cast<double>(workDone_) / workTotal_ : 1.0, name);
}

void VerifyWorkload::EndPhase() { result_.phases.back().endedAt = driver_.Now(); }

void VerifyWorkload::Advance(std::uint64_t work)
{
    workDone_ += work;
    progress_(workTotal_ ? static_cast<double>(workDone_) / workTotal_ : 1.0,
              result_.phases.back().name);
}

}  // namespace sim
