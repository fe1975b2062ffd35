// The companion on real threads: commands arrive on several sender threads, completions come
// from the scheduler's thread, and faults are scripted from the test's thread meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/record_companion.h"
#include "platform/runtime/real_time_scheduler.h"
#include "tests/support/companion_requests.h"
#include "tests/devices/emulated/disk_harness.h"
#include "tests/support/kernel_test.h"
#include "contract/bulk_interface.h"

namespace bulkscsi::test {
// The double answers from the emulated disk; these tests build its commands with the disk
// tests' helpers.
using namespace device;
using namespace device::test;
namespace {

constexpr int kSenders = 4;
constexpr int kRounds = 20;

class CompanionThreads : public bulkscsi::test::KernelTest {
protected:
    standin::RealTimeScheduler scheduler_;
};

std::uint8_t RunCommand(RecordCompanion &companion, CommandRecord &record)
{
    SentRequest request(companion.Device(), IOCTL_BULK_SEND_COMMAND, &record.Block());
    request.Wait();
    return record.Status();
}

// Each sender writes its own blocks on unit 0 and reads them back, while the test's thread
// keeps ejecting and loading unit 1 and switching its write protection.
TEST_F(CompanionThreads, SendersFaultsAndCompletionsRunSideBySide)
{
    RecordCompanion companion(Units(2, 1024), scheduler_);
    std::atomic<int> traced{0};
    companion.SetObserver([&](const RequestTrace &) { ++traced; });

    std::atomic<int> mismatches{0};
    std::atomic<bool> sendersDone{false};
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender) {
        senders.emplace_back([&, sender] {
            for (int round = 0; round < kRounds; ++round) {
                auto lba = static_cast<std::uint32_t>(sender * 64 + round);
                Bytes data = Pattern(512, static_cast<std::uint8_t>(sender * 31 + round));
                CommandRecord write(0, Write10Cdb(lba, 1), 512, CMD_FLAG_DATA_OUT);
                std::copy(data.begin(), data.end(), write.Data());
                CommandRecord read(0, Read10Cdb(lba, 1), 512, CMD_FLAG_DATA_IN);
                bool good = RunCommand(companion, write) == CMD_STATUS_SUCCESS &&
                            RunCommand(companion, read) == CMD_STATUS_SUCCESS &&
                            read.DataBytes() == data;
                mismatches += good ? 0 : 1;
                CommandRecord other(1, TestUnitReadyCdb(), 0, 0);
                RunCommand(companion, other);
            }
        });
    }
    std::thread faults([&] {
        for (bool flip = false; !sendersDone; flip = !flip) {
            UsbDisk &unit = companion.Unit(1);
            flip ? unit.Eject() : unit.Load(companion.Now());
            unit.SetWriteProtected(flip);
            std::this_thread::yield();
        }
    });
    for (auto &thread : senders) {
        thread.join();
    }
    sendersDone = true;
    faults.join();

    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(traced, kSenders * kRounds * 3);
}

}  // namespace
}  // namespace bulkscsi::test
