// The grammar of --fault: what each text means, and a message that says how to write it for
// each text that means nothing.
#include <gtest/gtest.h>

#include "world/scripted_fault.h"

namespace sim {
namespace {

using std::chrono::microseconds;

// The text of one fault and each field it has to parse to. A fault that names no blocks expects
// the range {0, 0}.
struct Accepted {
    const char *text;
    FaultKind kind;
    unsigned lun;
    microseconds at;
    device::BlockRange blocks;
};

class AcceptedFaults : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedFaults, MeanWhatTheySay)
{
    // The parser gives either a fault or an error text, so the fault's presence is asserted before
    // its fields are read.
    const Accepted &c = GetParam();
    ParsedFault parsed = ParseFault(c.text);
    ASSERT_TRUE(parsed.fault.has_value()) << parsed.error;
    EXPECT_EQ(parsed.fault->kind, c.kind);
    EXPECT_EQ(parsed.fault->lun, c.lun);
    EXPECT_EQ(parsed.fault->at, c.at);
    EXPECT_EQ(parsed.fault->blocks.first, c.blocks.first);
    EXPECT_EQ(parsed.fault->blocks.count, c.blocks.count);
}

// Without @TIME the time is 0, and without lun=N the unit is 0. Times take fractions: 1.5s is
// 1500000 microseconds. Blocks have two forms: 100-115 includes both ends, so it gives 115 - 100 +
// 1 = 16 blocks from 100, while 2048+4 gives the first block and the count.
INSTANTIATE_TEST_SUITE_P(
    Texts, AcceptedFaults,
    ::testing::Values(
        Accepted{"eject@2s", FaultKind::Eject, 0, microseconds(2000000), {0, 0}},
        Accepted{"load@1.5s,lun=1", FaultKind::Load, 1, microseconds(1500000), {0, 0}},
        Accepted{"write-protect@250ms", FaultKind::WriteProtect, 0, microseconds(250000), {0, 0}},
        Accepted{"hang", FaultKind::Hang, 0, microseconds(0), {0, 0}},
        Accepted{"bad-blocks=100-115", FaultKind::BadBlocks, 0, microseconds(0), {100, 16}},
        Accepted{"corrupt=2048+4@500ms,lun=3", FaultKind::Corrupt, 3, microseconds(500000),
                 {2048, 4}},
        Accepted{"stall@1s", FaultKind::Stall, 0, microseconds(1000000), {0, 0}},
        Accepted{"transfer-error", FaultKind::TransferError, 0, microseconds(0), {0, 0}},
        Accepted{"bad-csw-signature@2ms", FaultKind::BadCswSignature, 0, microseconds(2000), {0, 0}},
        Accepted{"wrong-csw-tag", FaultKind::WrongCswTag, 0, microseconds(0), {0, 0}},
        Accepted{"phase-error", FaultKind::PhaseError, 0, microseconds(0), {0, 0}},
        Accepted{"no-answer@3s", FaultKind::NoAnswer, 0, microseconds(3000000), {0, 0}},
        Accepted{"unplug@2.5s", FaultKind::Unplug, 0, microseconds(2500000), {0, 0}}));

class RefusedFaults : public ::testing::TestWithParam<const char *> {};

// The error has to quote the refused text and show the whole grammar, so that a user can correct
// it from the message alone.
TEST_P(RefusedFaults, SayHowToWriteAFault)
{
    ParsedFault parsed = ParseFault(GetParam());
    EXPECT_FALSE(parsed.fault.has_value());
    EXPECT_NE(parsed.error.find(GetParam()), std::string::npos) << parsed.error;
    EXPECT_NE(parsed.error.find("NAME[=BLOCKS][@TIME][,lun=N]"), std::string::npos);
}

// Among them are an unknown name, blocks given to faults that take none, bad-blocks without its
// blocks, a range that runs backwards, a count of zero, a time or unit that is no number, and an
// unknown key.
INSTANTIATE_TEST_SUITE_P(Texts, RefusedFaults,
                         ::testing::Values("explode", "eject=5", "stall=4", "bad-blocks", "bad-blocks=20-10",
                                           "corrupt=1+0", "hang@soon", "eject@2s,lun=x",
                                           "eject@2s,unit=1", ""));

}  // namespace
}  // namespace sim
