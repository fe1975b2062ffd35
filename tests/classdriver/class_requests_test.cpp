// What the class-driver model sends, as the target system's disk class driver was seen to:
// at start-up INQUIRY for 255 bytes, MODE SENSE(6) for 192, then the miniport control request
// of 556 bytes and PREVENT ALLOW MEDIUM REMOVAL; TEST UNIT READY once a second for a
// removable unit, with a 20-second time-out; a unit attention taken without reading the
// capacity again; no SHUTDOWN or FLUSH.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/scsiport/srb_text.h"
#include "tests/classdriver/class_driver_fixture.h"

namespace bulkscsi::test {
namespace {

struct StartupRequest {
    const char *name;
    UCHAR function;
    UCHAR operationCode;
    ULONG dataLength;
    std::size_t cdbByte;  // and its value, for a SCSI command
    UCHAR cdbValue;
    ULONG srbFlags;  // as the model sent it
};

class StartupRequests : public ClassDriverTest,
                        public ::testing::WithParamInterface<StartupRequest> {};

TEST_P(StartupRequests, EachIsSentOnceAsObserved)
{
    const StartupRequest &c = GetParam();
    Boot();

    auto sent = RecordsOf(c.operationCode, c.function);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dataLength, c.dataLength);
    EXPECT_EQ(sent[0].srbFlags, c.srbFlags);
    if (c.function == SRB_FUNCTION_EXECUTE_SCSI) {
        EXPECT_EQ(sent[0].cdb.bytes[c.cdbByte], c.cdbValue);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Observed, StartupRequests,
    ::testing::Values(
        StartupRequest{"Inquiry", SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_INQUIRY, 255, 4, 255,
                       SRB_FLAGS_DATA_IN},
        StartupRequest{"ModeSense", SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_MODE_SENSE, 192, 4, 192,
                       SRB_FLAGS_DATA_IN},
        StartupRequest{"MiniportControl", SRB_FUNCTION_IO_CONTROL, 0, 556, 0, 0,
                       SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT},
        // Allow: the medium may be removed.
        StartupRequest{"PreventAllowMediumRemoval", SRB_FUNCTION_EXECUTE_SCSI,
                       SCSIOP_MEDIUM_REMOVAL, 0, 4, 0,
                       SRB_FLAGS_DISABLE_SYNCH_TRANSFER | SRB_FLAGS_NO_QUEUE_FREEZE}),
    [](const auto &test) { return std::string(test.param.name); });

// The control request and the medium removal come once the unit is up; the miniport sees the
// removal request with the port driver's marks added, and copies them into the record.
TEST_F(ClassDriverTest, TheUnitIsClaimedOnceItHasComeUp)
{
    Boot();

    std::vector<std::string> order;
    for (const auto &record : records) {
        order.push_back(standin::RequestName(record.function, record.cdb.OperationCode()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"INQUIRY", "TEST UNIT READY", "READ CAPACITY(10)",
                                               "MODE SENSE(6)", "IO_CONTROL",
                                               "PREVENT ALLOW MEDIUM REMOVAL"}));
    auto control = RecordsOf(0, SRB_FUNCTION_IO_CONTROL);
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(SRB_STATUS(control[0].srbStatus), SRB_STATUS_INVALID_REQUEST)
        << "the driver knows only the SMART codes";

    std::vector<ULONG> removalFlags;
    for (const companion::ReceivedRequest &request : stick.Requests()) {
        if (request.command && request.command->Cdb[0] == SCSIOP_MEDIUM_REMOVAL) {
            removalFlags.push_back(request.command->Flags);
        }
    }
    EXPECT_EQ(removalFlags, std::vector<ULONG>{0x00210118});
}

// Reads a quarter of a second apart for a while: TEST UNIT READY goes once a second between
// them.
TEST_F(ClassDriverTest, ARemovableUnitsMediumIsLookedAtOnceASecond)
{
    Boot();
    ASSERT_TRUE(model->Units()[0].identity.removable);
    std::size_t before = RecordsOf(SCSIOP_TEST_UNIT_READY).size();
    std::vector<std::uint8_t> data(kBlockSize);
    for (int read = 0; read < 14; ++read) {
        ASSERT_TRUE(model->Read(0, 0, data).Ok());
        port->Advance(250'000);
    }

    auto polls = RecordsOf(SCSIOP_TEST_UNIT_READY);
    polls.erase(polls.begin(), polls.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(polls.size(), 3u);
    for (std::size_t poll = 0; poll < polls.size(); ++poll) {
        EXPECT_EQ(polls[poll].timeoutSeconds, 20u);
        if (poll > 0) {
            EXPECT_GE(polls[poll].startedAt - polls[poll - 1].startedAt, 1'000'000u);
            EXPECT_LT(polls[poll].startedAt - polls[poll - 1].startedAt, 1'300'000u);
        }
    }
}

// Over a whole life, the model sends only SCSI commands and the one control request: no
// SHUTDOWN and no FLUSH at the end.
TEST_F(ClassDriverTest, NothingButCommandsAndTheControlRequestIsSent)
{
    Boot();
    std::vector<std::uint8_t> data(16 * kBlockSize);
    ASSERT_TRUE(model->Write(0, 0, data).Ok());
    ASSERT_TRUE(model->Read(0, 0, data).Ok());
    ASSERT_TRUE(model->Settle(1'000'000));

    std::set<UCHAR> functions;
    for (const auto &record : records) {
        functions.insert(record.function);
    }
    EXPECT_EQ(functions, (std::set<UCHAR>{SRB_FUNCTION_EXECUTE_SCSI, SRB_FUNCTION_IO_CONTROL}));
}

}  // namespace
}  // namespace bulkscsi::test
