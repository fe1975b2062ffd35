// The stages on the target's timed high-speed bus: the companion queues the data stage behind
// the CBW, and the CSW read behind the data-in stage on the same pipe (BOT 5.3 lets it), so that
// each follows the one before on the bus at once instead of after its completion, the companion
// thread's wake-up and the controller's latency to an idle bus. Where the data stage fails, the
// queued read never reaches the device: the pipe is cleared and the CSW read anew, once (BOT
// 6.7.2), or the exchange ends in a reset recovery; where the CBW fails, the data stage queued
// behind it ends with it. Every transfer is waited for to its end.
#include <gtest/gtest.h>

#include <optional>

#include "devices/emulated/bulk_only_device.h"
#include "tests/companion/stick_fixture.h"

namespace bulkscsi::test {
namespace {

using namespace std::chrono_literals;
using standin::usb::TransferEvent;

const Bytes kInquiry36{0x12, 0, 0, 0, 36, 0};
const Bytes kTestUnitReady{0x00, 0, 0, 0, 0, 0};

// One bulk transfer as the bus saw it: where its submission and completion came in the bus's
// order of events.
struct BusTransfer {
    std::uint8_t endpoint = 0;
    std::uint32_t asked = 0;
    std::uint32_t moved = 0;
    USBD_STATUS status = USBD_STATUS_PENDING;
    std::size_t submittedAt = 0;
    std::size_t completedAt = 0;
    standin::Time ended{0};

    bool Csw() const { return endpoint == 0x81 && asked == 13; }
};

// The bulk transfers from the first event on, in the order they were submitted.
std::vector<BusTransfer> BulkTransfers(const std::vector<TransferEvent> &events, std::size_t first)
{
    std::vector<BusTransfer> transfers;
    for (std::size_t i = first; i < events.size(); ++i) {
        const TransferEvent &event = events[i];
        if (event.type != standin::usb::TransferType::Bulk) {
            continue;
        }
        if (event.stage == TransferEvent::Stage::Submitted) {
            transfers.push_back({event.endpoint, event.length, 0, USBD_STATUS_PENDING, i, 0});
            continue;
        }
        for (std::size_t t = transfers.size(); t-- > 0;) {
            if (events[transfers[t].submittedAt].id == event.id) {
                transfers[t].moved = event.length;
                transfers[t].status = event.status;
                transfers[t].completedAt = i;
                transfers[t].ended = event.at;
            }
        }
    }
    return transfers;
}

struct StatusStageCase {
    const char *name;
    std::optional<device::TransportFault> fault;
    unsigned naksIn;  // bulk IN transactions NAKed first: the data stage never ends
    Bytes cdb;
    ULONG flags;
    ULONG length;
    UCHAR code;
    unsigned recoveries;
    std::uint32_t dataMoved;
    bool cswAnsweredQueued;  // the queued read carried the CSW; else it ended without reaching the device
    unsigned cswReadAnew;    // CSW reads after it, before the next command
};

void PrintTo(const StatusStageCase &c, std::ostream *out) { *out << c.name; }

class StatusStageOnTheTimedBus : public StickTest, public ::testing::WithParamInterface<StatusStageCase> {
protected:
    StatusStageOnTheTimedBus() : StickTest(StickBus::TimedHighSpeed) {}
};

TEST_P(StatusStageOnTheTimedBus, CswReadIsQueuedBehindTheDataInStage)
{
    const StatusStageCase &c = GetParam();
    if (c.fault) {
        device_.Transport().Inject(*c.fault);
    }
    link_.naksIn = c.naksIn;
    std::size_t first = Events().size();
    Send(c.cdb, c.flags, c.length);
    EXPECT_EQ(DeviceStatus(), c.code);
    EXPECT_EQ(link_.classResets, c.recoveries);

    std::vector<BusTransfer> transfers = BulkTransfers(Events(), first);
    ASSERT_GE(transfers.size(), 3u);
    const BusTransfer &cbw = transfers[0];
    const BusTransfer &data = transfers[1];
    const BusTransfer &queued = transfers[2];
    EXPECT_EQ(cbw.asked, 31u);
    EXPECT_EQ(data.endpoint, 0x81);
    EXPECT_EQ(data.moved, c.dataMoved);
    EXPECT_LT(data.submittedAt, cbw.completedAt) << "the data stage waits queued behind the CBW";
    ASSERT_TRUE(queued.Csw());
    EXPECT_LT(queued.submittedAt, data.completedAt) << "the CSW read waits queued behind the data stage";
    for (const BusTransfer &transfer : transfers) {
        EXPECT_NE(transfer.status, USBD_STATUS_PENDING) << "a transfer was left with the bus";
    }
    if (c.cswAnsweredQueued) {
        EXPECT_EQ(queued.status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(queued.moved, 13u);
        EXPECT_LE(queued.ended - data.ended, 10us) << "it follows the data stage's last packet at once";
    } else {
        EXPECT_NE(queued.status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(queued.moved, 0u) << "it never reached the device";
    }
    unsigned readAnew = 0;
    for (std::size_t t = 3; t < transfers.size() && transfers[t].asked != 31; ++t) {
        readAnew += transfers[t].Csw() && transfers[t].status == USBD_STATUS_SUCCESS ? 1 : 0;
    }
    EXPECT_EQ(readAnew, c.cswReadAnew);

    EXPECT_EQ(Send(kTestUnitReady, 0, 0), STATUS_SUCCESS) << "the next command goes through";
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    DataIn, StatusStageOnTheTimedBus,
    ::testing::Values(
        StatusStageCase{"Read", std::nullopt, 0, Read10(0, 1), kStagedIn, 512, CMD_STATUS_SUCCESS, 0, 512, true, 0},
        StatusStageCase{"ShortAnswer", std::nullopt, 0, kInquiry36, kDirectIn, 512, CMD_STATUS_SUCCESS, 0, 36, true,
                        0},
        // The stall halts the pipe: the queued read ends with it, the pipe is cleared and the
        // CSW read once; the failed CSW then sends REQUEST SENSE.
        StatusStageCase{"StalledDataStage", device::TransportFault::Stall, 0, Read10(0, 1), kStagedIn, 512,
                        CMD_STATUS_HARDWARE_ERROR, 0, 0, false, 1},
        StatusStageCase{"TransactionErrorInTheDataStage", device::TransportFault::TransferError, 0, Read10(0, 1),
                        kStagedIn, 512, CMD_STATUS_HARDWARE_ERROR, 1, 0, false, 0},
        StatusStageCase{"PhaseError", device::TransportFault::PhaseError, 0, Read10(0, 1), kStagedIn, 512,
                        CMD_STATUS_HARDWARE_ERROR, 1, 512, true, 0},
        // The companion's time-out aborts the pipe, which ends both the data stage and the read
        // queued behind it.
        StatusStageCase{"DeviceThatNaksTheDataStage", std::nullopt, 1, Read10(0, 1), kStagedIn, 512,
                        CMD_STATUS_HARDWARE_ERROR, 1, 0, false, 0}),
    [](const ::testing::TestParamInfo<StatusStageCase> &param) { return std::string(param.param.name); });

class TimedBusTest : public StickTest {
protected:
    TimedBusTest() : StickTest(StickBus::TimedHighSpeed) {}
};

TEST_F(TimedBusTest, FailedCbwTakesTheStagesQueuedBehindItWithIt)
{
    link_.bulk = standin::usb::Handshake::Stall;
    std::size_t first = Events().size();
    Send(Read10(0, 1), kStagedIn, 512);
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_HARDWARE_ERROR);
    EXPECT_EQ(link_.classResets, 1u) << "a reset recovery";
    std::vector<BusTransfer> transfers = BulkTransfers(Events(), first);
    ASSERT_EQ(transfers.size(), 3u) << "the CBW, the data stage and the CSW read, and nothing after";
    EXPECT_EQ(transfers[0].status, USBD_STATUS_STALL_PID);
    for (std::size_t t = 1; t < 3; ++t) {
        SCOPED_TRACE(t);
        EXPECT_LT(transfers[t].submittedAt, transfers[0].completedAt) << "queued behind the CBW";
        EXPECT_NE(transfers[t].status, USBD_STATUS_SUCCESS);
        EXPECT_NE(transfers[t].status, USBD_STATUS_PENDING) << "left with the bus";
    }
    EXPECT_EQ(transfers[2].moved, 0u);

    link_.bulk.reset();
    EXPECT_EQ(Send(kTestUnitReady, 0, 0), STATUS_SUCCESS) << "the next command goes through";
    EXPECT_EQ(Bytes(ReadBlock(0)), Bytes(512, 0));
}

}  // namespace
}  // namespace bulkscsi::test
