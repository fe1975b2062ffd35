// The companion double as tests meet it: the emulated stick, answering as the test scripts and
// as the device answers otherwise, and recording every request as it arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tests/support/companion_double.h"
#include "standin/scsi.h"
#include "tests/support/companion_requests.h"
#include "tests/devices/emulated/disk_harness.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
// The double answers from the emulated disk; these tests build its commands with the disk
// tests' helpers.
using namespace device;
using namespace device::test;
namespace {

using ScriptedStick = bulkscsi::test::KernelTest;

// Bytes in a block: the medium is filled at byte offset 512, which is block 1, the block that
// Read10Cdb(1, 1) asks for.
constexpr std::size_t kBlock = 512;

// Three equal reads are sent against a script of two statuses: the first two use up the script,
// and the third reaches the disk and returns the pattern written beforehand.
TEST_F(ScriptedStick, ScriptedStatusesAnswerInTurnThenTheDeviceAnswersAgain)
{
    DiskSettings disk;
    disk.capacityBlocks = 16;
    CompanionDouble stick({disk});
    Bytes written = Pattern(kBlock, 3);
    ASSERT_TRUE(stick.Medium(0).Write(kBlock, written));
    stick.AnswerNext(SCSIOP_READ, {CMD_STATUS_MEDIUM_ERROR, CMD_STATUS_NO_MEDIUM});

    CommandRecord ready(0, TestUnitReadyCdb(), 0, 0);
    // Preset to a value other than success, so the status checked below must have been written by
    // the device.
    ready.Block().Status = 0xFF;
    // Sent before the reads on purpose: a command with another operation code must not use up a
    // status scripted for SCSIOP_READ.
    EXPECT_EQ(SentRequest(stick.Device(), IOCTL_BULK_SEND_COMMAND, &ready.Block()).Wait(),
              STATUS_SUCCESS);
    EXPECT_EQ(ready.Status(), CMD_STATUS_SUCCESS) << "another operation code: the device answers";

    struct Answer {
        std::uint8_t status;
        bool data;
    };
    for (Answer expected : {Answer{CMD_STATUS_MEDIUM_ERROR, false},
                            Answer{CMD_STATUS_NO_MEDIUM, false}, Answer{CMD_STATUS_SUCCESS, true}}) {
        SCOPED_TRACE(int(expected.status));
        // A new record and buffer in each pass, so data that equals the pattern can only have come
        // from that pass's read.
        CommandRecord read(0, Read10Cdb(1, 1), kBlock, CMD_FLAG_DATA_IN);
        EXPECT_EQ(SentRequest(stick.Device(), IOCTL_BULK_SEND_COMMAND, &read.Block()).Wait(),
                  STATUS_SUCCESS);
        EXPECT_EQ(read.Status(), expected.status);
        EXPECT_EQ(read.DataBytes() == written, expected.data) << "a scripted answer moves no data";
    }
}

// The request's status is fixed when it arrives; a release completes what is held then, and
// later requests are held until the script says otherwise.
TEST_F(ScriptedStick, HeldRequestsWaitForTheRelease)
{
    CompanionDouble stick;
    // The empty braces leave the delay at zero. The last value replaces the device's own status,
    // which would be STATUS_SUCCESS for a probe.
    stick.CompleteRequests(IOCTL_BULK_PROBE, {Finish::Held, {}, STATUS_UNSUCCESSFUL});
    SentRequest first(stick.Device(), IOCTL_BULK_PROBE, nullptr);
    EXPECT_EQ(first.CallStatus(), STATUS_PENDING);
    ASSERT_TRUE(stick.WaitForHeld(1));
    EXPECT_FALSE(first.Completed());
    stick.ReleaseHeld();
    EXPECT_EQ(first.Wait(), STATUS_UNSUCCESSFUL);

    SentRequest second(stick.Device(), IOCTL_BULK_PROBE, nullptr);
    EXPECT_EQ(second.CallStatus(), STATUS_PENDING) << "still held after a release";
    // Changes the script for later requests only: the next probe completes inside the call with
    // the device's status, while the second stays held with the status it was given on arrival.
    stick.CompleteRequests(IOCTL_BULK_PROBE, {Finish::AtOnce});
    EXPECT_EQ(SentRequest(stick.Device(), IOCTL_BULK_PROBE, nullptr).CallStatus(),
              STATUS_SUCCESS);
    EXPECT_FALSE(second.Completed());
    stick.ReleaseHeld();
    EXPECT_EQ(second.Wait(), STATUS_UNSUCCESSFUL);
}

TEST_F(ScriptedStick, DelayedRequestsCompleteFromAnotherThreadAfterTheDelay)
{
    CompanionDouble stick;
    constexpr std::chrono::milliseconds kDelay{20};
    stick.CompleteRequests(IOCTL_BULK_GET_LUN_COUNT, {Finish::Delayed, kDelay});
    standin::SystemBuffer count(2);
    // Read before the request is sent. Taken afterwards, it could miss part of the delay, and the
    // measured time could fall below 20 ms although the double waited long enough.
    auto sent = std::chrono::steady_clock::now();
    SentRequest request(stick.Device(), IOCTL_BULK_GET_LUN_COUNT, count.data());
    EXPECT_EQ(request.CallStatus(), STATUS_PENDING);
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kDelay);
    // The script changes only when the request ends, not its answer, so the count is that of the
    // default double's single unit.
    EXPECT_EQ(count.data()[0], 1) << "the device's own count";
}

TEST_F(ScriptedStick, RecordsEveryRequestAsItArrived)
{
    CompanionDouble stick;
    stick.CompleteRequests(IOCTL_BULK_SEND_COMMAND, {Finish::Held});
    CommandRecord record(0, TestUnitReadyCdb(), 0, 0);
    // A marker that tells the two moments apart: the copy in the recorded request must still show
    // 0xAB, while the record itself ends with the device's status.
    record.Block().Status = 0xAB;
    SentRequest probe(stick.Device(), IOCTL_BULK_PROBE, nullptr);
    SentRequest command(stick.Device(), IOCTL_BULK_SEND_COMMAND, &record.Block());
    // The release has to come before the wait, because this same thread does both and nothing else
    // would complete the held command.
    stick.ReleaseHeld();
    command.Wait();

    // The list is returned by value. Its entries stand in order of arrival, the probe first,
    // although the command was held and completed later.
    auto requests = stick.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].ioControlCode, IOCTL_BULK_PROBE);
    EXPECT_FALSE(requests[0].command.has_value());
    EXPECT_EQ(requests[1].ioControlCode, IOCTL_BULK_SEND_COMMAND);
    EXPECT_EQ(requests[1].argument1, &record.Block());
    ASSERT_TRUE(requests[1].command.has_value());
    EXPECT_EQ(requests[1].command->Status, 0xABu) << "copied before the device answered";
    EXPECT_EQ(record.Status(), CMD_STATUS_SUCCESS);
}

}  // namespace
}  // namespace bulkscsi::test
