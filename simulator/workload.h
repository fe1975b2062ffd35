// The verify workload: patterned writes across every writable unit, read back and compared,
// then a random mix of reads and writes as a file system sends them, each read checked
// against the reference, then, when asked for, a file read as the target's file copy made it:
// 64 KiB reads one after the other, with the host's own time between them (the profile's). A
// unit that cannot be written is only read and checked against its content from before the
// run; where that content is unknown (a real device's), each read is compared with a second
// read of the same blocks.
// Runs on: the simulator's main thread (the driving thread), at PASSIVE_LEVEL, through the
// class-driver model.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "classdriver/class_driver.h"
#include "platform/runtime/system_memory.h"
#include "platform/scsiport/port_profile.h"
#include "simulator/reference.h"

namespace sim {

struct PhaseResult {
    std::string name;
    std::uint64_t operations = 0;  // reads and writes the workload asked for
    std::uint64_t bytes = 0;       // moved by those that succeeded
    std::uint64_t startedAt = 0;   // port clock, microseconds
    std::uint64_t endedAt = 0;
};

struct Mismatch {
    unsigned lun;
    std::uint64_t block;
    std::string phase;
};

struct WorkloadResult {
    std::vector<PhaseResult> phases;
    CheckResult check;
    std::vector<Mismatch> mismatches;  // the first few
    std::map<std::string, std::uint64_t> ioErrors;  // "READ(10): NOT READY 3A/00" -> count
    bool stopped = false;
    bool hung = false;
};

// The file read: how many 64 KiB reads, and the host's time between them.
struct FileReads {
    std::uint64_t reads = 0;
    standin::PortProfile::HostTime hostTime;
};

// How far the workload has got, 0 to 1, and the phase it is in.
using Progress = std::function<void(double fraction, const std::string &phase)>;

class VerifyWorkload {
public:
    // One reference per unit of the class driver, in its order. Without `writes`, no unit is
    // written.
    VerifyWorkload(classdriver::ClassDriver &driver, std::vector<UnitReference> &references,
                   std::uint64_t operations, std::uint64_t seed, Progress progress,
                   bool writes = true, FileReads fileReads = {});

    WorkloadResult Run();

private:
    bool PatternPass(const std::string &name, bool write);
    bool RandomMix();
    std::optional<unsigned> FileUnit() const;
    std::uint64_t FileBlocks(unsigned unit) const;
    bool FileRead();
    void HostWork();
    bool Writable(unsigned unit) const;
    bool Write(unsigned unit, std::uint64_t first, std::uint64_t count);
    void Settle(UnitReference &reference, const classdriver::IoResult &result,
                std::uint32_t stamp);
    bool Read(unsigned unit, std::uint64_t first, std::uint64_t count);
    bool Unknown(unsigned unit, std::uint64_t first, std::uint64_t count) const;
    CheckResult ReadAgain(unsigned unit, std::uint64_t first, std::span<const std::uint8_t> data,
                          bool &continues);
    void Count(const CheckResult &check, unsigned unit);
    bool Continues(const char *operation, const classdriver::IoResult &result);
    void BeginPhase(const std::string &name);
    void EndPhase();
    void Advance(std::uint64_t work);
    std::span<std::uint8_t> Buffer(unsigned unit, std::uint64_t count);

    classdriver::ClassDriver &driver_;
    std::vector<UnitReference> &references_;
    std::uint64_t operations_;
    std::mt19937_64 random_;
    FileReads fileReads_;
    // Apart from random_, so that the host's times leave the random mix as it is.
    std::mt19937_64 hostRandom_;
    Progress progress_;
    bool writes_;
    // In system memory, so that the SRBs carry the workload's data themselves.
    std::shared_ptr<standin::SystemBuffer> buffer_;
    std::vector<std::uint8_t> again_;
    std::uint64_t workTotal_ = 0;
    std::uint64_t workDone_ = 0;
    WorkloadResult result_;
};

}  // namespace sim
