// The driver booted from DriverEntry through the port driver model, with SRBs running to the
// companion double and back on real threads: system worker threads, the real-time clock, and
// companion completions from other threads. The same tests run against the compiled-in driver
// and against the loaded bulkscsi.sys.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "miniport/miniport.h"
#include "tests/integration/driver_under_test.h"
#include "platform/host/verifier.h"
#include "platform/kernel/model.h"
#include "platform/kernel/session.h"
#include "platform/scsiport/port_driver.h"
#include "platform/scsiport/srb_text.h"
#include "tests/integration/ram_disk.h"
#include "tests/miniport/test_srb.h"

namespace bulkscsi::test {
namespace {

constexpr uint64_t kWaitLimit = 10'000'000;

class BootTest : public ::testing::Test {
protected:
    standin::VerifierRecorder verifier;
    standin::KernelSession kernel{standin::WorkMode::Threads};
    standin::PortDriver port{standin::ClockMode::RealTime};
    RamDisk disk{1024};

    void TearDown() override
    {
        kernel.End();
        for (const auto &finding : verifier.Findings()) {
            ADD_FAILURE() << "verifier: " << finding.rule << ": " << finding.object;
        }
    }

    DRIVER_OBJECT driverObject{};
    UNICODE_STRING registryPath{};

    NTSTATUS Boot() { return BootedDriverEntry()(&driverObject, &registryPath); }

    standin::PortAdapter &Adapter()
    {
        EXPECT_EQ(port.Adapters().size(), 1u);
        return *port.Adapters().front();
    }

    UCHAR Execute(TestSrb &srb)
    {
        Adapter().Submit(srb.get(), nullptr);
        EXPECT_TRUE(Adapter().WaitFor(srb.get(), kWaitLimit)) << standin::DescribeSrb(srb.get());
        return srb->SrbStatus;
    }

    UCHAR TestUnitReady()
    {
        TestSrb srb;
        srb.Cdb({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
        return Execute(srb);
    }

    UCHAR Transfer(UCHAR opcode, ULONG block, TestSrb &srb)
    {
        auto blocks = static_cast<USHORT>(srb->DataTransferLength / RamDisk::kBlockBytes);
        srb.Cdb({opcode, 0, static_cast<UCHAR>(block >> 24), static_cast<UCHAR>(block >> 16),
                 static_cast<UCHAR>(block >> 8), static_cast<UCHAR>(block), 0,
                 static_cast<UCHAR>(blocks >> 8), static_cast<UCHAR>(blocks), 0})
            .Flags(opcode == SCSIOP_WRITE ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN);
        return Execute(srb);
    }

    // A whole-buffer write and read back at one block address.
    void ExpectRoundTrip(ULONG block, ULONG bytes, UCHAR seed)
    {
        TestSrb write(SRB_FUNCTION_EXECUTE_SCSI, bytes);
        std::iota(write.data(), write.data() + bytes, seed);
        ASSERT_EQ(Transfer(SCSIOP_WRITE, block, write), SRB_STATUS_SUCCESS);
        TestSrb read(SRB_FUNCTION_EXECUTE_SCSI, bytes);
        ASSERT_EQ(Transfer(SCSIOP_READ, block, read), SRB_STATUS_SUCCESS);
        EXPECT_EQ(0, std::memcmp(read.data(), write.data(), bytes));
        auto contents = disk.Contents();
        EXPECT_EQ(0, std::memcmp(contents.data() + size_t{block} * 512, write.data(), bytes));
    }
};

TEST_F(BootTest, StartUpFindsTheCompanionAndScansItsUnits)
{
    CompanionDouble companion;
    companion.AnswerLunCount(2);
    companion.AnswerCommands(disk.Runner());
    ASSERT_EQ(Boot(), STATUS_SUCCESS);

    auto &units = Adapter().Units();
    ASSERT_EQ(units.size(), 2u) << "units at and above the count answer selection time-out";
    EXPECT_EQ(units[0].lun, 0);
    EXPECT_EQ(units[1].lun, 1);
    EXPECT_EQ(std::string(units[0].inquiry.begin() + 8, units[0].inquiry.begin() + 16), "BULKTEST");
    EXPECT_EQ(Adapter().Config().MaximumTransferLength, 65536u);
    EXPECT_NE(Adapter().ExtensionAs<ADAPTER_EXTENSION>()->BounceBuffer, nullptr);
}

// Proof that a run against the driver file runs the file's code: the port driver was given
// the routines of the loaded image, not those compiled into the tests.
TEST_F(BootTest, ThePortDriverCallsTheBootedDriversOwnRoutines)
{
    CompanionDouble companion;
    companion.AnswerCommands(disk.Runner());
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    const HW_INITIALIZATION_DATA &hw = Adapter().Registration();
    auto at = [](auto routine) { return reinterpret_cast<const void *>(routine); };
    const std::pair<const void *, const void *> routines[] = {
        {at(hw.HwFindAdapter), at(&AtapiFindController)},
        {at(hw.HwInitialize), at(&AtapiHwInitialize)},
        {at(hw.HwStartIo), at(&AtapiStartIo)},
        {at(hw.HwResetBus), at(&AtapiResetController)},
    };
    const standin::LoadedDriver *file = LoadedDriverFile();
    for (const auto &[registered, compiledIn] : routines) {
        if (file != nullptr) {
            EXPECT_TRUE(file->Contains(registered)) << "a routine outside the loaded image";
        } else {
            EXPECT_EQ(registered, compiledIn);
        }
    }
}

TEST_F(BootTest, StartUpWithoutCompanionFindsNoAdapterAndTakesNoPool)
{
    ASSERT_FALSE(NT_SUCCESS(Boot()));
    EXPECT_TRUE(port.Adapters().empty());
    EXPECT_EQ(standin::OutstandingPool(WDM_POOL_TAG), standin::PoolUsage{});
}

TEST_F(BootTest, ReadsAndWritesGoThroughTheBounceBuffer)
{
    CompanionDouble companion;
    companion.AnswerCommands(disk.Runner());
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
    CompanionDouble companion;
    companion.AnswerCommands(disk.Runner());
    standin::FailAllocationsOfSize(BOUNCE_BUFFER_SIZE);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ASSERT_EQ(Adapter().ExtensionAs<ADAPTER_EXTENSION>()->BounceBuffer, nullptr);
    ASSERT_EQ(TestUnitReady(), SRB_STATUS_SUCCESS);
    ExpectRoundTrip(10, 65536, 3);
}

TEST_F(BootTest, MediumErrorLatchesTheAdapter)
{
    CompanionDouble companion;
    companion.AnswerCommands(disk.Runner());
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ASSERT_EQ(TestUnitReady(), SRB_STATUS_SUCCESS);
    disk.readStatus = CMD_STATUS_MEDIUM_ERROR;
    TestSrb read(SRB_FUNCTION_EXECUTE_SCSI, 512);
    EXPECT_EQ(Transfer(SCSIOP_READ, 0, read), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(read.sense()[2] & 0x0F, SCSI_SENSE_MEDIUM_ERROR);

    TestSrb next;
    next.Cdb({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_EQ(Execute(next), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(next.sense()[2] & 0x0F, SCSI_SENSE_HARDWARE_ERROR);
    EXPECT_TRUE(Adapter().ExtensionAs<ADAPTER_EXTENSION>()->DeviceFailed);
}

// The companion finishes each command inside its dispatch routine or later from its own
// thread; either way the data makes the round trip.
class BootCompletionTest : public BootTest, public ::testing::WithParamInterface<Completion> {};

TEST_P(BootCompletionTest, ReadsAndWritesRoundTrip)
{
    CompanionDouble companion;
    companion.AnswerCommands(disk.Runner());
    companion.CompleteCommands(GetParam());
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
// never completed, the adapter answers busy while the command is out, and is idle again once
// the companion has finished it.
TEST_F(BootTest, DroppedCommandLeavesTheAdapterUsableOnceTheCompanionFinishesIt)
{
    CompanionDouble companion;
    companion.AnswerCommands(disk.Runner());
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ASSERT_EQ(TestUnitReady(), SRB_STATUS_SUCCESS);

    companion.CompleteCommands({Finish::Held});
    TestSrb held(SRB_FUNCTION_EXECUTE_SCSI, 512);
    held.Cdb({SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0}).Flags(SRB_FLAGS_DATA_IN);
    Adapter().Submit(held.get(), nullptr);
    ASSERT_TRUE(companion.WaitForHeld(1));
    TestSrb abort(SRB_FUNCTION_ABORT_COMMAND);
    EXPECT_TRUE(Adapter().StartIo(abort.get()));
    EXPECT_EQ(abort->SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(TestUnitReady(), SRB_STATUS_BUSY) << "the companion still holds the record";

    companion.CompleteCommands({Finish::AtOnce});
    companion.ReleaseHeld();
    // The adapter is idle again at the first poll after the worker is done with the record.
    UCHAR status = TestUnitReady();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status == SRB_STATUS_BUSY && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        status = TestUnitReady();
    }
    EXPECT_EQ(status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(held->SrbStatus, SRB_STATUS_PENDING) << "the dropped request is not completed";
}

}  // namespace
}  // namespace bulkscsi::test
