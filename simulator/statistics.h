// What the class driver's SRBs add up to: counts per command, per SRB status, SCSI status and
// sense key, the data they moved, and latency percentiles per command.
// Runs on: Add on the class-driver model's thread (the main thread) as each SRB comes back; the
// rest once the run is over. No IRQL of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "classdriver/class_driver.h"

namespace sim {

// Microseconds from the moment the adapter could take the SRB to its completion.
struct LatencySummary {
    std::uint64_t p50 = 0;
    std::uint64_t p90 = 0;
    std::uint64_t p99 = 0;
    std::uint64_t max = 0;
};

struct CommandSummary {
    std::string name;  // "READ(10)"
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;  // moved by the successful ones
    LatencySummary latency;
};

class SrbStatistics {
public:
    void Add(const classdriver::SrbRecord &record);

    // In operation code order.
    std::vector<CommandSummary> Commands() const;
    const std::map<std::string, std::uint64_t> &SrbStatuses() const { return srbStatuses_; }
    const std::map<std::string, std::uint64_t> &ScsiStatuses() const { return scsiStatuses_; }
    const std::map<std::string, std::uint64_t> &SenseKeys() const { return senseKeys_; }
    std::uint64_t Total() const { return total_; }

private:
    struct PerCommand {
        std::uint64_t count = 0;
        std::uint64_t bytes = 0;
        std::vector<std::uint64_t> latencies;
    };

    // By function, then operation code: SCSI commands first.
    std::map<std::pair<UCHAR, UCHAR>, PerCommand> commands_;
    std::map<std::string, std::uint64_t> srbStatuses_;
    std::map<std::string, std::uint64_t> scsiStatuses_;
    std::map<std::string, std::uint64_t> senseKeys_;
    std::uint64_t total_ = 0;
};

// Nearest-rank percentiles of the samples.
LatencySummary Summarise(std::vector<std::uint64_t> samples);

}  // namespace sim
