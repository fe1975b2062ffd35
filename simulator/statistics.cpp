/*
 * Tallies each returned SRB under its command and its statuses, and works out latency percentiles
 * from the kept samples only when the commands are listed.
 */
#include "simulator/statistics.h"

#include <algorithm>
#include <cmath>

#include "platform/scsiport/srb_text.h"

namespace sim {
namespace {

// Needs sorted, non-empty samples: with none, the clamp's upper bound would fall below its lower.
// For five samples, 0.50 gives 2.5, rounded up to rank 3, index 2.
std::uint64_t Rank(const std::vector<std::uint64_t> &sorted, double fraction)
{
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

LatencySummary Summarise(std::vector<std::uint64_t> samples)
{
    if (samples.empty()) {
        return {};
    }
    std::sort(samples.begin(), samples.end());
    return {Rank(samples, 0.50), Rank(samples, 0.90), Rank(samples, 0.99), samples.back()};
}

void SrbStatistics::Add(const classdriver::SrbRecord &record)
{
    PerCommand &command = commands_[{record.function, record.cdb.OperationCode()}];
    ++command.count;
    // SRB_STATUS masks off the flag bits, such as autosense valid, that may accompany the status.
    if (SRB_STATUS(record.srbStatus) == SRB_STATUS_SUCCESS) {
        command.bytes += record.dataLength;
    }
    command.latencies.push_back(record.completedAt - record.startedAt);
    ++srbStatuses_[standin::SrbStatusName(record.srbStatus)];
    ++scsiStatuses_[classdriver::ScsiStatusName(record.scsiStatus)];
    if (record.sense) {
        ++senseKeys_[classdriver::SenseKeyName(record.sense->key)];
    }
    ++total_;
}

std::vector<CommandSummary> SrbStatistics::Commands() const
{
    std::vector<CommandSummary> summaries;
    for (const auto &[request, command] : commands_) {
        // Summarise sorts its own copy, so the stored samples stay untouched and Add may still
        // follow.
        summaries.push_back({standin::RequestName(request.first, request.second), command.count,
                             command.bytes,
                             Summarise(command.latencies)});
    }
    return summaries;
}

}  // namespace sim
