// A small in-memory disk behind the companion double: enough of the command set to boot the
// driver and move data, with a switch for each outcome the tests need.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "tests/support/companion_double.h"

namespace bulkscsi::test {

class RamDisk {
public:
    static constexpr ULONG kBlockBytes = 512;

    explicit RamDisk(ULONG blocks) : bytes_(size_t{blocks} * kBlockBytes) {}

    // The routine the double runs for every command.
    CommandRun Runner();

    std::atomic<UCHAR> readStatus{CMD_STATUS_SUCCESS};  // outcome of every READ(10)
    std::vector<UCHAR> Contents() const;

private:
    void Execute(USB_COMMAND_BLOCK &record);

    mutable std::mutex mutex_;
    std::vector<UCHAR> bytes_;
};

}  // namespace bulkscsi::test
