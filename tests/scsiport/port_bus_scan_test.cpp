// The bus scan as the target system's port driver runs it after start-up: each unit is asked
// until it answers or fails for good, and a unit that answered is not asked again.
#include <map>
#include <vector>

#include "platform/scsiport/bus_scan.h"
#include "tests/scsiport/port_fixture.h"

namespace bulkscsi::test {
namespace {

// Runs the bus scan that ScsiPortInitialize performs and checks which units it asks and which it
// keeps. Each case scripts the miniport's SRB status per unit and per attempt. The startIo routine
// checks the INQUIRY, looks up the scripted answer and records the unit, and the test then
// compares that record and the adapter's unit list with the case. In the cases a selection timeout
// ends the scan at once, while other failures are asked three times in all.
constexpr UCHAR kOk = SRB_STATUS_SUCCESS;
constexpr UCHAR kNone = SRB_STATUS_SELECTION_TIMEOUT;
constexpr UCHAR kError = SRB_STATUS_ERROR;
constexpr UCHAR kInvalid = SRB_STATUS_INVALID_REQUEST;

struct ScanCase {
    const char *name;
    // The miniport's answers to the INQUIRYs of each unit, in turn; a unit not named, or
    // asked more often, answers SUCCESS.
    std::map<int, std::vector<UCHAR>> answers;
    // Where the scan found units, the list ends with one more INQUIRY to unit 0, sent after the
    // scan has stopped.
    std::vector<int> probed;  // the unit of each INQUIRY, in order
    std::vector<int> found;
};

class BusScan : public ::testing::TestWithParam<ScanCase> {
protected:
    standin::VerifierRecorder verifier;
    FakeMiniport miniport;
    standin::VirtualTimeScheduler clock;
    standin::PortDriver port{clock, standin::PortProfile::Nt()};
};

TEST_P(BusScan, UnitsAreAskedInTurnUntilTheFirstThatFails)
{
    const ScanCase &c = GetParam();
    miniport.find = [](PVOID, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN) {
        // With one bus and one target, the unit number alone tells the INQUIRYs apart.
        config->NumberOfBuses = 1;
        config->MaximumNumberOfTargets = 1;
        config->InitiatorBusId[0] = 7;
        return ULONG{SP_RETURN_FOUND};
    };
    std::map<int, std::size_t> asked;
    std::vector<int> probed;
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        int lun = srb->Lun;
        probed.push_back(lun);
        EXPECT_EQ(srb->Cdb[0], SCSIOP_INQUIRY);
        EXPECT_EQ(srb->Cdb[1], lun << 5) << "the unit in bits 5 to 7";
        EXPECT_EQ(srb->Cdb[4], 36);
        EXPECT_EQ(srb->DataTransferLength, 36u);
        EXPECT_EQ(srb->SrbFlags, 0x48u) << "data in, synchronous transfer disabled";
        // Counts from 0 for each unit: with {kError, kError} for unit 0, turns 0 and 1 fail and
        // turn 2 is past the script, so it succeeds.
        std::size_t turn = asked[lun]++;
        auto script = c.answers.find(lun);
        bool scripted = script != c.answers.end() && turn < script->second.size();
        UCHAR status = scripted ? script->second[turn] : kOk;
        // Marks the data with the unit's own letter, 'C' for unit 2, so that the check below
        // notices inquiry data stored with the wrong unit.
        if (status == kOk) {
            static_cast<UCHAR *>(srb->DataBuffer)[8] = static_cast<UCHAR>('A' + lun);
        }
        Complete(ext, srb, status);
        Next(ext);
        return TRUE;
    };
    HW_INITIALIZATION_DATA hw = miniport.Registration();
    ULONG context = 0;
    ASSERT_EQ(ScsiPortInitialize(nullptr, nullptr, &hw, &context),
              static_cast<ULONG>(STATUS_SUCCESS));

    EXPECT_EQ(probed, c.probed);
    std::vector<int> found;
    // The adapter stays even when no unit answered, so at(0) holds in the case without units, too.
    for (const standin::LogicalUnit &unit : port.Adapters().at(0)->Units()) {
        found.push_back(unit.lun);
        EXPECT_EQ(unit.inquiry.at(8), 'A' + unit.lun);
    }
    EXPECT_EQ(found, c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Observed, BusScan,
    ::testing::Values(
        // The driver's own answer for a unit it does not have ends the scan at unit 1.
        ScanCase{"SelectionTimeoutEndsTheScan", {{1, {kNone}}}, {0, 1}, {0}},
        ScanCase{"AnErrorIsAskedTwiceMore", {{0, {kError, kError}}, {1, {kNone}}},
                 {0, 0, 0, 1}, {0}},
        ScanCase{"AnErrorThatStaysEndsTheScan", {{1, {kError, kError, kError}}},
                 {0, 1, 1, 1}, {0}},
        ScanCase{"AnInvalidDeviceAnswerPassesTheUnitOver",
                 {{1, {kInvalid, kInvalid, kInvalid}}, {3, {kNone}}},
                 {0, 1, 1, 1, 2, 3}, {0, 2}},
        ScanCase{"EveryUnitUpToTheLimit", {}, {0, 1, 2, 3, 4, 5, 6, 7},
                 {0, 1, 2, 3, 4, 5, 6, 7}},
        ScanCase{"NoUnitZeroNoUnits", {{0, {kNone}}}, {0}, {}}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace bulkscsi::test
