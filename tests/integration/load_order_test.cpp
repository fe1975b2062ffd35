// How the pair comes up on the target system: the adapter driver is installed to start on
// demand, and the companion, each time its device has started, asks for the adapter's service
// to be loaded. These tests play the system's orders on the kernel model, on real threads:
// the stick present as the system starts, the stick plugged in after the adapter's own start
// found nothing, and the stick pulled out and plugged in again. Black-box, so they run against
// both shipped files too.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "devices/emulated/usb_stick.h"
#include "contract/bulk_interface.h"
#include "platform/runtime/real_time_scheduler.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/model.h"
#include "platform/kernel/session.h"
#include "platform/scsiport/port_driver.h"
#include "tests/devices/emulated/disk_harness.h"
#include "tests/integration/adapter_requests.h"
#include "tests/integration/driver_under_test.h"
#include "tests/support/test_srb.h"
#include "world/world_time.h"

namespace bulkscsi::test {
namespace {

constexpr UCHAR kFailedWithSense = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
// The service name bulkscsi.inf installs the adapter driver under.
constexpr char16_t kAdapterService[] = u"bulkscsi";

class LoadOrderTest : public ::testing::Test {
protected:
    standin::VerifierRecorder verifier;
    static constexpr standin::Timing kTiming = standin::Timing::RealTime;
    standin::KernelSession kernel{kTiming};
    sim::WorldTime time{kTiming, standin::PortProfile::Nt()};
    standin::PortDriver &port = time.Port();
    // The bus's completions on the world's clock, whatever the bus's speed.
    standin::CompletionScheduler &bus = time.Clock();
    std::vector<std::unique_ptr<device::UsbStick>> sticks;
    DRIVER_OBJECT adapterDriver{};

    LoadOrderTest()
    {
        standin::InstallService(kAdapterService, BootedDriverEntry(), &adapterDriver);
    }

    void TearDown() override
    {
        standin::WaitUntilWorkIdle();
        sticks.clear();
        kernel.End();
        for (const auto &finding : verifier.Findings()) {
            ADD_FAILURE() << "verifier: " << finding.Text() << ": " << finding.object;
        }
    }

    // A stick plugged into a port of its own: the plug-and-play manager loads the companion for
    // it and starts it; what the companion (and the adapter, told of its arrival) then asks for
    // has run when this returns.
    device::UsbStick &PlugIn(std::size_t units = 1, ULONG capacityBlocks = 1024)
    {
        device::UsbStickSettings settings;
        settings.companionEntry = BootedCompanionEntry();
        sticks.push_back(std::make_unique<device::UsbStick>(
            device::test::Units(units, capacityBlocks), bus, settings));
        standin::WaitUntilWorkIdle();
        return *sticks.back();
    }

    // The service control manager's start of the adapter's service.
    NTSTATUS StartAdapterService()
    {
        std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
        path += kAdapterService;
        UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                            path.data()};
        return ZwLoadDriver(&name);
    }

    standin::ServiceState Adapter() const { return *standin::Service(kAdapterService); }
    standin::PortAdapter &PortAdapter() { return *port.Adapters().front(); }

    UCHAR WriteAndReadBack(ULONG block)
    {
        TestSrb write(SRB_FUNCTION_EXECUTE_SCSI, 4096);
        for (ULONG i = 0; i < 4096; ++i) {
            write.data()[i] = static_cast<UCHAR>(i * 7 + block);
        }
        UCHAR status = Transfer(PortAdapter(), SCSIOP_WRITE, block, write);
        if (status != SRB_STATUS_SUCCESS) {
            return status;
        }
        TestSrb read(SRB_FUNCTION_EXECUTE_SCSI, 4096);
        status = Transfer(PortAdapter(), SCSIOP_READ, block, read);
        EXPECT_TRUE(status != SRB_STATUS_SUCCESS ||
                    std::equal(read.data(), read.data() + 4096, write.data()));
        return status;
    }

    // The unit's capacity as READ CAPACITY(10) gives it: its number of blocks.
    ULONG CapacityBlocks(UCHAR lun)
    {
        TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 8);
        srb.Cdb({SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Flags(SRB_FLAGS_DATA_IN);
        srb->Lun = lun;
        EXPECT_EQ(Execute(PortAdapter(), srb), SRB_STATUS_SUCCESS);
        const UCHAR *last = srb.data();
        return ((ULONG{last[0]} << 24) | (ULONG{last[1]} << 16) | (ULONG{last[2]} << 8) | last[3]) + 1;
    }

    // The next command to the unit: TEST UNIT READY, its SRB status and sense key.
    std::pair<UCHAR, UCHAR> TestUnit(UCHAR lun)
    {
        TestSrb srb;
        srb.Cdb({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
        srb->Lun = lun;
        UCHAR status = Execute(PortAdapter(), srb);
        return {status, static_cast<UCHAR>(srb.sense()[2] & 0x0F)};
    }
};

// The stick is there as the system starts: its companion starts and loads the adapter, which
// finds it. The adapter's own start afterwards finds it loaded and adds nothing.
TEST_F(LoadOrderTest, DevicePresentAtBoot)
{
    PlugIn();
    EXPECT_TRUE(Adapter().loaded);
    EXPECT_EQ(Adapter().loadsAsked, 1u) << "asked by the companion";
    ASSERT_EQ(port.Adapters().size(), 1u);
    ASSERT_EQ(TestUnitReady(PortAdapter()), SRB_STATUS_SUCCESS);
    EXPECT_EQ(WriteAndReadBack(8), SRB_STATUS_SUCCESS);

    EXPECT_EQ(StartAdapterService(), STATUS_IMAGE_ALREADY_LOADED);
    EXPECT_EQ(port.Adapters().size(), 1u);
}

// The adapter's start comes first and finds no device: it does not stay loaded. The stick
// plugged in later loads it, and it finds the stick.
TEST_F(LoadOrderTest, DevicePluggedInAfterBoot)
{
    EXPECT_EQ(StartAdapterService(), STATUS_DEVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(Adapter().loaded);
    EXPECT_TRUE(port.Adapters().empty());

    PlugIn();
    EXPECT_TRUE(Adapter().loaded);
    EXPECT_EQ(Adapter().loadsAsked, 2u);
    ASSERT_EQ(port.Adapters().size(), 1u);
    ASSERT_EQ(TestUnitReady(PortAdapter()), SRB_STATUS_SUCCESS);
    EXPECT_EQ(WriteAndReadBack(16), SRB_STATUS_SUCCESS);
}

// Pulled out, every command fails with a hardware error. Plugged in again, the stick is a new
// device whose companion starts and offers its interface; the adapter, told of its arrival,
// opens and probes it as at start-up and serves on, without a restart: the unit first reports a
// new medium (UNIT ATTENTION), then a fresh capacity, and reads and writes reach the new stick.
TEST_F(LoadOrderTest, DeviceUnpluggedAndPluggedInAgain)
{
    PlugIn();
    ASSERT_EQ(TestUnitReady(PortAdapter()), SRB_STATUS_SUCCESS);
    sticks.back()->Unplug();
    TestSrb afterUnplug(SRB_FUNCTION_EXECUTE_SCSI, 512);
    EXPECT_EQ(Transfer(PortAdapter(), SCSIOP_READ, 0, afterUnplug), kFailedWithSense);
    EXPECT_EQ(afterUnplug.sense()[2] & 0x0F, SCSI_SENSE_HARDWARE_ERROR);

    device::UsbStick &again = PlugIn(1, 2048);
    EXPECT_EQ(Adapter().loadsAsked, 2u) << "the new device's companion asked again";
    EXPECT_EQ(port.Adapters().size(), 1u) << "no second adapter";
    EXPECT_EQ(TestUnit(0), std::make_pair(kFailedWithSense, UCHAR{SCSI_SENSE_UNIT_ATTENTION}));
    EXPECT_EQ(TestUnit(0), std::make_pair(UCHAR{SRB_STATUS_SUCCESS}, UCHAR{0}))
        << "the unit attention is told once";
    EXPECT_EQ(CapacityBlocks(0), 2048u) << "the new stick's capacity";
    EXPECT_EQ(WriteAndReadBack(1500), SRB_STATUS_SUCCESS);
    EXPECT_EQ(again.Device().Unit(0).CapacityBlocks(), 2048u);
}

// A stick pulled out in the moment after the adapter opened it and before it registered for
// its removal: the removal is told to no one, and the one that follows tells nothing more. The
// adapter lets go of it all the same, and the stick plugged in next is served.
TEST_F(LoadOrderTest, StickPulledOutBeforeTheAdapterWatchesItIsLetGo)
{
    PlugIn();
    ASSERT_EQ(TestUnitReady(PortAdapter()), SRB_STATUS_SUCCESS);
    device::UsbStick &going = PlugIn();  // offered while the first one serves
    standin::BeforeNextTargetDeviceRegistration([&going] { going.Unplug(); });
    sticks.front()->Unplug();
    standin::WaitUntilWorkIdle();
    TestSrb afterUnplug(SRB_FUNCTION_EXECUTE_SCSI, 512);
    EXPECT_EQ(Transfer(PortAdapter(), SCSIOP_READ, 0, afterUnplug), kFailedWithSense);
    EXPECT_EQ(afterUnplug.sense()[2] & 0x0F, SCSI_SENSE_HARDWARE_ERROR);

    PlugIn(1, 2048);
    EXPECT_EQ(TestUnit(0), std::make_pair(kFailedWithSense, UCHAR{SCSI_SENSE_UNIT_ATTENTION}));
    EXPECT_EQ(CapacityBlocks(0), 2048u) << "the stick plugged in last";
    EXPECT_EQ(WriteAndReadBack(1500), SRB_STATUS_SUCCESS);
}

// A stick with another number of units: with fewer, the units it lacks are absent; with more,
// only the units the system found at start-up are served, and the debugger's output says why.
TEST_F(LoadOrderTest, StickWithAnotherNumberOfUnitsServesTheUnitsTheAdapterHas)
{
    PlugIn(2);
    ASSERT_EQ(TestUnit(1).first, SRB_STATUS_SUCCESS);
    sticks.back()->Unplug();
    PlugIn(1);
    EXPECT_EQ(TestUnit(0).second, SCSI_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(TestUnit(0).first, SRB_STATUS_SUCCESS);
    TestSrb inquiry(SRB_FUNCTION_EXECUTE_SCSI, 36);
    inquiry.Cdb({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}).Flags(SRB_FLAGS_DATA_IN);
    inquiry->Lun = 1;
    EXPECT_EQ(Execute(PortAdapter(), inquiry), SRB_STATUS_SELECTION_TIMEOUT) << "unit 1 is gone";

    sticks.back()->Unplug();
    PlugIn(3);
    EXPECT_EQ(TestUnit(0).second, SCSI_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(WriteAndReadBack(8), SRB_STATUS_SUCCESS);
    bool said = false;
    for (const std::string &line : standin::DebugOutput()) {
        said = said || line.find("has more units than the system found at start-up") !=
                           std::string::npos;
    }
    EXPECT_TRUE(said) << "why units 1 and 2 are absent";
}

}  // namespace
}  // namespace bulkscsi::test
