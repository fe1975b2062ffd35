// The driver booted from DriverEntry through the port driver model, with SRBs running to the
// emulated stick and back on real threads: system worker threads, the real-time clock, and
// companion completions from other threads. The same tests run against the compiled-in driver
// and against the loaded bulkscsi.sys, so they see the driver only from outside: through the
// routines it registered, the SRBs, and the requests the companion receives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/companion_double.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/model.h"
#include "platform/kernel/session.h"
#include "platform/scsiport/driver_boot.h"
#include "platform/scsiport/port_driver.h"
#include "world/world_time.h"
#include "platform/scsiport/srb_text.h"
#include "tests/integration/adapter_requests.h"
#include "tests/integration/driver_under_test.h"
#include "tests/support/driver_facts.h"
#include "tests/support/test_srb.h"

namespace bulkscsi::test {
namespace {

// Where the companion is to find a transfer's data.
enum class Staging {
    BounceBuffer,  // in the driver's own 64 KiB block of pool
    Straight,      // in the request's buffer
};

class BootTest : public ::testing::Test {
protected:
    standin::VerifierRecorder verifier;
    static constexpr standin::Timing kTiming = standin::Timing::RealTime;
    standin::KernelSession kernel{kTiming};
    sim::WorldTime time{kTiming, standin::PortProfile::Nt()};
    standin::PortDriver &port = time.Port();
    // The stick on the bus, once the test plugs one in.
    std::optional<bulkscsi::test::CompanionDouble> stick;

    void TearDown() override
    {
        // The stick goes first: it completes what it still holds before the session's leak check.
        stick.reset();
        kernel.End();
        for (const auto &finding : verifier.Findings()) {
            ADD_FAILURE() << "verifier: " << finding.rule << ": " << finding.object;
        }
    }

    standin::DriverBoot boot;

    // A stick with this many units of 1024 blocks.
    bulkscsi::test::CompanionDouble &PlugIn(std::size_t units = 1)
    {
        device::DiskSettings disk;
        disk.vendor = "BULKTEST";
        disk.product = "RAM DISK";
        disk.capacityBlocks = 1024;
        return stick.emplace(std::vector<device::DiskSettings>(units, disk));
    }

    NTSTATUS Boot()
    {
        boot.Run(port, BootedDriverEntry());
        return boot.Status();
    }

    standin::PortAdapter &Adapter()
    {
        EXPECT_EQ(port.Adapters().size(), 1u);
        return *port.Adapters().front();
    }

    UCHAR Execute(TestSrb &srb) { return bulkscsi::test::Execute(Adapter(), srb); }
    UCHAR TestUnitReady() { return bulkscsi::test::TestUnitReady(Adapter()); }
    UCHAR Transfer(UCHAR opcode, ULONG block, TestSrb &srb)
    {
        return bulkscsi::test::Transfer(Adapter(), opcode, block, srb);
    }

    // Where the last command the stick received told it the data lie.
    void ExpectDataOfTheLastCommandAt(const TestSrb &srb, Staging staging)
    {
        auto requests = stick->Requests();
        ASSERT_FALSE(requests.empty());
        ASSERT_TRUE(requests.back().command.has_value());
        void *data = bulkscsi::test::DataAddress(*requests.back().command);
        if (staging == Staging::Straight) {
            EXPECT_EQ(data, srb.data());
            return;
        }
        auto block = standin::FindPoolBlock(data);
        ASSERT_TRUE(block.has_value()) << "the data lay outside any block of pool";
        EXPECT_EQ(block->tag, kDriverPoolTag);
        EXPECT_EQ(block->bytes, kBounceBufferBytes);
    }

    // A whole-buffer write and read back at one block address: the data reach the medium and
    // come back, and the stick found them where the staging puts them.
    void ExpectRoundTrip(ULONG block, ULONG bytes, UCHAR seed,
                         Staging staging = Staging::BounceBuffer)
    {
        TestSrb write(SRB_FUNCTION_EXECUTE_SCSI, bytes);
        std::iota(write.data(), write.data() + bytes, seed);
        ASSERT_EQ(Transfer(SCSIOP_WRITE, block, write), SRB_STATUS_SUCCESS);
        ExpectDataOfTheLastCommandAt(write, staging);
        TestSrb read(SRB_FUNCTION_EXECUTE_SCSI, bytes);
        ASSERT_EQ(Transfer(SCSIOP_READ, block, read), SRB_STATUS_SUCCESS);
        ExpectDataOfTheLastCommandAt(read, staging);
        EXPECT_EQ(0, std::memcmp(read.data(), write.data(), bytes));
        std::vector<std::uint8_t> medium(bytes);
        ASSERT_TRUE(stick->Medium(0).Read(std::uint64_t{block} * kBlockBytes, medium));
        EXPECT_EQ(0, std::memcmp(medium.data(), write.data(), bytes));
    }
};

TEST_F(BootTest, StartUpFindsTheCompanionAndScansItsUnits)
{
    PlugIn(2);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);

    auto &units = Adapter().Units();
    ASSERT_EQ(units.size(), 2u) << "units at and above the count answer selection time-out";
    EXPECT_EQ(units[0].lun, 0);
    EXPECT_EQ(units[1].lun, 1);
    EXPECT_EQ(std::string(units[0].inquiry.begin() + 8, units[0].inquiry.begin() + 16), "BULKTEST");
    EXPECT_EQ(Adapter().Config().MaximumTransferLength, 65536u);
    // Once the scan's work is done, the driver keeps one block: its bounce buffer.
    standin::WaitUntilWorkIdle();
    EXPECT_EQ(standin::OutstandingPool(kDriverPoolTag), (standin::PoolUsage{1, kBounceBufferBytes}));
}

// Proof that a run against the driver file runs the file's code: the port driver was given
// the routines of the loaded image, not those compiled into the tests.
TEST_F(BootTest, ThePortDriverCallsTheBootedDriversOwnRoutines)
{
    PlugIn();
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    const HW_INITIALIZATION_DATA &hw = Adapter().Registration();
    auto at = [](auto routine) { return reinterpret_cast<const void *>(routine); };
    const std::set<const void *> routines = {at(hw.HwFindAdapter), at(hw.HwInitialize),
                                             at(hw.HwStartIo), at(hw.HwResetBus)};
    EXPECT_EQ(routines.size(), 4u) << "a routine of its own for each callback";
    EXPECT_FALSE(routines.contains(nullptr));
    if (const standin::LoadedDriver *file = LoadedDriverFile()) {
        EXPECT_TRUE(file->Contains(at(BootedDriverEntry())));
        for (const void *routine : routines) {
            EXPECT_TRUE(file->Contains(routine)) << "a routine outside the loaded image";
        }
    }
}

TEST_F(BootTest, StartUpWithoutCompanionFindsNoAdapterAndTakesNoPool)
{
    ASSERT_FALSE(NT_SUCCESS(Boot()));
    EXPECT_TRUE(port.Adapters().empty());
    EXPECT_EQ(standin::OutstandingPool(kDriverPoolTag), standin::PoolUsage{});
}

TEST_F(BootTest, ReadsAndWritesGoThroughTheBounceBuffer)
{
    PlugIn();
    ASSERT_EQ(Boot(), STATUS_SUCCESS);

    TestSrb early(SRB_FUNCTION_EXECUTE_SCSI, 512);
    EXPECT_EQ(Transfer(SCSIOP_READ, 0, early), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID)
        << "no medium is known before TEST UNIT READY";
    ASSERT_EQ(TestUnitReady(), SRB_STATUS_SUCCESS);
    ExpectRoundTrip(0, 65536, 1);
    ExpectRoundTrip(200, 4096 + 512, 9);
}

TEST_F(BootTest, WithoutBounceBufferDataMovesStraightBetweenRequestAndCompanion)
{
    PlugIn();
    standin::FailAllocationsOfSize(kBounceBufferBytes);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ASSERT_EQ(TestUnitReady(), SRB_STATUS_SUCCESS);
    ExpectRoundTrip(10, 65536, 3, Staging::Straight);
}

TEST_F(BootTest, MediumErrorLatchesTheAdapter)
{
    auto &disk = PlugIn();
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ASSERT_EQ(TestUnitReady(), SRB_STATUS_SUCCESS);
    disk.Unit(0).AddBadRange({0, 1});
    TestSrb read(SRB_FUNCTION_EXECUTE_SCSI, 512);
    EXPECT_EQ(Transfer(SCSIOP_READ, 0, read), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(read.sense()[2] & 0x0F, SCSI_SENSE_MEDIUM_ERROR);
    std::size_t sent = disk.Requests().size();

    TestSrb next;
    next.Cdb({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_EQ(Execute(next), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(next.sense()[2] & 0x0F, SCSI_SENSE_HARDWARE_ERROR);
    EXPECT_EQ(disk.Requests().size(), sent) << "a failed adapter sends the companion nothing more";
}

// The companion finishes each command inside its dispatch routine or later from its own
// thread; either way the data makes the round trip.
class BootCompletionTest : public BootTest, public ::testing::WithParamInterface<Completion> {};

TEST_P(BootCompletionTest, ReadsAndWritesRoundTrip)
{
    PlugIn().CompleteRequests(IOCTL_BULK_SEND_COMMAND, GetParam());
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ASSERT_EQ(TestUnitReady(), SRB_STATUS_SUCCESS);
    for (ULONG round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ExpectRoundTrip(round * 16, 8192, static_cast<UCHAR>(round));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BootCompletionTest,
    ::testing::Values(Completion{Finish::AtOnce},
                      Completion{Finish::Delayed, std::chrono::milliseconds(1)}),
    [](const auto &test) {
        return test.param.finish == Finish::AtOnce ? "Synchronous" : "Pending";
    });

// An abort lets go of the request whose command the companion still holds: that request is
// never completed, and the adapter answers busy while the command is out. The port driver
// sends the busy request again from its one-second I/O timer; once the companion has finished
// the command, the adapter is idle again and takes it.
TEST_F(BootTest, DroppedCommandLeavesTheAdapterUsableOnceTheCompanionFinishesIt)
{
    auto &disk = PlugIn();
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ASSERT_EQ(TestUnitReady(), SRB_STATUS_SUCCESS);

    disk.CompleteRequests(IOCTL_BULK_SEND_COMMAND, {Finish::Held});
    TestSrb held(SRB_FUNCTION_EXECUTE_SCSI, 512);
    held.Cdb({SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0}).Flags(SRB_FLAGS_DATA_IN);
    Adapter().Submit(held.get(), nullptr);
    ASSERT_TRUE(disk.WaitForHeld(1));
    TestSrb abort(SRB_FUNCTION_ABORT_COMMAND);
    EXPECT_TRUE(Adapter().StartIo(abort.get()));
    EXPECT_EQ(abort->SrbStatus, SRB_STATUS_SUCCESS);

    TestSrb tur;
    tur.Cdb({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    Adapter().ClearLog();
    Adapter().Submit(tur.get(), nullptr);
    EXPECT_FALSE(Adapter().WaitFor(tur.get(), 100'000)) << "kept by the port driver";
    auto completions = Adapter().NotificationsOf(RequestComplete);
    ASSERT_FALSE(completions.empty());
    EXPECT_EQ(completions.front().srb, tur.get()) << "answered busy: the record is still out";

    disk.CompleteRequests(IOCTL_BULK_SEND_COMMAND, {Finish::AtOnce});
    disk.ReleaseHeld();
    EXPECT_TRUE(Adapter().WaitFor(tur.get(), 2'500'000));
    EXPECT_EQ(tur->SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(held->SrbStatus, SRB_STATUS_PENDING) << "the dropped request is not completed";
}

}  // namespace
}  // namespace bulkscsi::test
