// The driver booted from DriverEntry against the stick as the system has it: the companion USB
// bulk driver loaded for an emulated mass-storage device on the USB bus model, every command a
// bulk-only exchange, on real threads. Black-box, like the other boot tests, so they run against
// bulkscsi.sys too; they see the driver through its SRBs, and the stick through its media.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <optional>
#include <string>

#include "devices/emulated/usb_stick.h"
#include "platform/runtime/real_time_scheduler.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/model.h"
#include "platform/kernel/session.h"
#include "platform/scsiport/driver_boot.h"
#include "platform/scsiport/port_driver.h"
#include "world/world_time.h"
#include "platform/scsiport/srb_text.h"
#include "tests/devices/emulated/disk_harness.h"
#include "tests/integration/adapter_requests.h"
#include "tests/integration/driver_under_test.h"
#include "tests/support/test_srb.h"

namespace bulkscsi::test {
namespace {

constexpr UCHAR kFailedWithSense = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;

class UsbBootTest : public ::testing::TestWithParam<standin::usb::BusSpeed> {
protected:
    standin::VerifierRecorder verifier;
    static constexpr standin::Timing kTiming = standin::Timing::RealTime;
    standin::KernelSession kernel{kTiming};
    sim::WorldTime time{kTiming, standin::PortProfile::Nt()};
    standin::PortDriver &port = time.Port();
    // The bus's completions on the world's clock, whatever the bus's speed.
    standin::CompletionScheduler &bus = time.Clock();
    std::optional<device::UsbStick> stick;
    standin::DriverBoot boot;

    void TearDown() override
    {
        standin::WaitUntilWorkIdle();
        stick.reset();
        kernel.End();
        for (const auto &finding : verifier.Findings()) {
            ADD_FAILURE() << "verifier: " << finding.Text() << ": " << finding.object;
        }
    }

    // A stick with this many units of 1024 blocks, booted, its unit 0 ready.
    void PlugInAndBoot(std::size_t units = 1)
    {
        device::DiskSettings disk;
        disk.vendor = "BULKUSB";
        device::UsbStickSettings settings;
        settings.speed = GetParam();
        settings.companionEntry = BootedCompanionEntry();
        stick.emplace(device::test::Units(units, 1024, disk), bus, settings);
        ASSERT_NE(boot.Run(port, BootedDriverEntry()), nullptr) << *boot.Problem();
        ASSERT_EQ(TestUnitReady(), SRB_STATUS_SUCCESS);
    }

    standin::PortAdapter &Adapter() { return *port.Adapters().front(); }

    UCHAR Execute(TestSrb &srb) { return bulkscsi::test::Execute(Adapter(), srb); }
    UCHAR TestUnitReady() { return bulkscsi::test::TestUnitReady(Adapter()); }
    UCHAR Transfer(UCHAR opcode, ULONG block, TestSrb &srb)
    {
        return bulkscsi::test::Transfer(Adapter(), opcode, block, srb);
    }
};

TEST_P(UsbBootTest, StartUpFindsTheCompanionAndScansTheDevicesUnits)
{
    PlugInAndBoot(2);
    auto &units = Adapter().Units();
    ASSERT_EQ(units.size(), 2u) << "GET MAX LUN + 1 units";
    EXPECT_EQ(std::string(units[1].inquiry.begin() + 8, units[1].inquiry.begin() + 15), "BULKUSB");
}

TEST_P(UsbBootTest, DataGoesToTheMediumAndComesBack)
{
    PlugInAndBoot();
    for (ULONG bytes : {65536u, 4096u + 512u, 512u}) {
        SCOPED_TRACE(bytes);
        TestSrb write(SRB_FUNCTION_EXECUTE_SCSI, bytes);
        std::iota(write.data(), write.data() + bytes, static_cast<UCHAR>(bytes));
        ASSERT_EQ(Transfer(SCSIOP_WRITE, 100, write), SRB_STATUS_SUCCESS);
        TestSrb read(SRB_FUNCTION_EXECUTE_SCSI, bytes);
        ASSERT_EQ(Transfer(SCSIOP_READ, 100, read), SRB_STATUS_SUCCESS);
        EXPECT_EQ(0, std::memcmp(read.data(), write.data(), bytes));
        TestSrb inquiry(SRB_FUNCTION_EXECUTE_SCSI, 36);
        inquiry.Cdb({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}).Flags(SRB_FLAGS_DATA_IN);
        EXPECT_EQ(Execute(inquiry), SRB_STATUS_SUCCESS);
    }
}

// The device's sense, fetched by the companion with REQUEST SENSE, reaches the class driver as
// the driver's own sense for the device status code.
TEST_P(UsbBootTest, FailedCommandsArriveWithTheirSense)
{
    PlugInAndBoot();
    stick->Device().Unit(0).SetWriteProtected(true);
    TestSrb write(SRB_FUNCTION_EXECUTE_SCSI, 512);
    EXPECT_EQ(Transfer(SCSIOP_WRITE, 0, write), kFailedWithSense);
    EXPECT_EQ(write.sense()[2] & 0x0F, SCSI_SENSE_DATA_PROTECT);
    stick->Device().Unit(0).Eject();
    EXPECT_EQ(TestUnitReady(), kFailedWithSense);
}

// A fault of the transport ends as a hardware error; the next command goes through.
TEST_P(UsbBootTest, TransportFaultEndsAsAHardwareErrorAndTheNextCommandSucceeds)
{
    PlugInAndBoot();
    for (device::TransportFault fault :
         {device::TransportFault::Stall, device::TransportFault::TransferError,
          device::TransportFault::BadCswSignature, device::TransportFault::WrongCswTag,
          device::TransportFault::PhaseError}) {
        SCOPED_TRACE(static_cast<int>(fault));
        stick->Device().Transport().Inject(fault);
        TestSrb read(SRB_FUNCTION_EXECUTE_SCSI, 4096);
        EXPECT_EQ(Transfer(SCSIOP_READ, 8, read), kFailedWithSense);
        EXPECT_EQ(read.sense()[2] & 0x0F, SCSI_SENSE_HARDWARE_ERROR);
        TestSrb again(SRB_FUNCTION_EXECUTE_SCSI, 4096);
        EXPECT_EQ(Transfer(SCSIOP_READ, 8, again), SRB_STATUS_SUCCESS);
    }
}

// Pulled out: every command after it fails with a hardware error, without a verifier finding.
// The platform unloads the companion once its device is deleted; the adapter, told of the
// removal, has let go of the device by then, and no command calls into the companion again.
TEST_P(UsbBootTest, AfterTheStickIsPulledOutEveryCommandFails)
{
    PlugInAndBoot();
    stick->Unplug();
    for (int i = 0; i < 3; ++i) {
        TestSrb read(SRB_FUNCTION_EXECUTE_SCSI, 512);
        EXPECT_EQ(Transfer(SCSIOP_READ, 0, read), kFailedWithSense);
        EXPECT_EQ(read.sense()[2] & 0x0F, SCSI_SENSE_HARDWARE_ERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, UsbBootTest,
                         ::testing::Values(standin::usb::BusSpeed::Instant, standin::usb::BusSpeed::High),
                         [](const auto &test) {
                             return test.param == standin::usb::BusSpeed::Instant ? "Instant" : "HighSpeed";
                         });

}  // namespace
}  // namespace bulkscsi::test
