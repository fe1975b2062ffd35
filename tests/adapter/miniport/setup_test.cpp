// Registration with the port driver and the find routine's adapter set-up.
#include <cstring>
#include <optional>
#include <string>

#include "tests/support/companion_double.h"
#include "platform/runtime/clock_tick.h"
#include "platform/kernel/model.h"
#include "platform/kernel/session.h"
#include "tests/adapter/miniport/miniport_fixture.h"

namespace bulkscsi::test {
namespace {

// Runs the registration and find routines against the modelled port driver and kernel. A test
// first creates its CompanionDouble, or none, then calls DriverEntry or Find and compares what the
// driver recorded in the extension, the port configuration and the pool.
class SetupTest : public MiniportTest {
protected:
    standin::KernelSession kernel{standin::Timing::HandDriven};

    SetupTest()
    {
        // Runs queued work items when the port model is idle, and reports true only if at least
        // one ran, so that the caller can tell progress from having nothing left to do.
        port.SetIdleHook([](std::uint64_t) { return standin::RunWorkItems() > 0; });
    }

    void TearDown() override
    {
        // The kernel session was constructed after the base fixture, so it is ended before the
        // base tears down.
        kernel.End();
        MiniportTest::TearDown();
    }

    ULONG Find(BOOLEAN &again)
    {
        // Starts as TRUE so that a later EXPECT_FALSE proves the find routine cleared it. A port
        // driver that gets TRUE back calls the find routine again for another adapter.
        again = TRUE;
        return adapter.FindAdapter(&again);
    }

    std::vector<UCHAR> ConfigBytes()
    {
        // Takes the raw bytes, so a comparison also catches changes to padding and to fields that
        // no test names.
        auto *bytes = reinterpret_cast<UCHAR *>(&adapter.Config());
        return std::vector<UCHAR>(bytes, bytes + sizeof(PORT_CONFIGURATION_INFORMATION));
    }
};

TEST_F(SetupTest, DriverEntryRegistersTheLegacyRecordAndReturnsThePortStatus)
{
    // Has to exist before DriverEntry runs: without a companion, the same call ends in
    // STATUS_DEVICE_DOES_NOT_EXIST, as the next test shows.
    CompanionDouble companion;
    UNICODE_STRING path{};
    NTSTATUS status = DriverEntry(nullptr, &path);
    EXPECT_EQ(status, STATUS_SUCCESS);

    HW_INITIALIZATION_DATA expected{};
    // The record is compared with memcmp, and value initialisation alone need not clear padding
    // bytes, so the whole structure is zeroed explicitly.
    std::memset(&expected, 0, sizeof(expected));
    // The registered size stops right after the DeviceId pointer instead of using sizeof, so
    // members declared after it are not part of the record.
    expected.HwInitializationDataSize = offsetof(HW_INITIALIZATION_DATA, DeviceId) + sizeof(PVOID);
    expected.AdapterInterfaceType = Isa;
    expected.HwInitialize = AtapiHwInitialize;
    expected.HwStartIo = AtapiStartIo;
    expected.HwFindAdapter = AtapiFindController;
    expected.HwResetBus = AtapiResetController;
    expected.DeviceExtensionSize = sizeof(ADAPTER_EXTENSION);
    expected.SpecificLuExtensionSize = 4;
    expected.NumberOfAccessRanges = 1;
    expected.MapBuffers = TRUE;
    expected.AutoRequestSense = TRUE;
    if (sizeof(PVOID) == 4) {
        EXPECT_EQ(expected.HwInitializationDataSize, 76u);
    }
    const auto &registered = port.LastRegistration();
    // Asserted before the comparison, because memcmp takes its length from the registered record
    // and must not run past the expected one.
    ASSERT_EQ(registered.size(), expected.HwInitializationDataSize);
    EXPECT_EQ(0, std::memcmp(registered.data(), &expected, registered.size()))
        << "every field as registered, every other byte zero";
    EXPECT_NE(port.LastContext(), nullptr);
}

TEST_F(SetupTest, DriverEntryReturnsTheFailureOfAPortThatFoundNothing)
{
    NTSTATUS status = DriverEntry(nullptr, nullptr);
    EXPECT_EQ(status, STATUS_DEVICE_DOES_NOT_EXIST);
}

TEST_F(SetupTest, FindWithoutExtensionIsAnError)
{
    BOOLEAN again = TRUE;
    PORT_CONFIGURATION_INFORMATION config{};
    // A null extension is reported as an error, not as "not found", and the request for another
    // call is still withdrawn.
    EXPECT_EQ(AtapiFindController(nullptr, nullptr, nullptr, nullptr, &config, &again),
              static_cast<ULONG>(SP_RETURN_ERROR));
    EXPECT_FALSE(again);
}

TEST_F(SetupTest, FindWithoutCompanionLeavesTheConfigurationAndPoolAlone)
{
    // The double exists but registers no device interface, so the find routine has nothing to
    // discover. The snapshot has to be taken before Find for the comparison to mean anything.
    CompanionDouble unlisted(bulkscsi::test::InterfaceRegistration::None);
    auto before = ConfigBytes();
    BOOLEAN again;
    EXPECT_EQ(Find(again), static_cast<ULONG>(SP_RETURN_NOT_FOUND));
    EXPECT_FALSE(again);
    EXPECT_EQ(ConfigBytes(), before);
    EXPECT_EQ(ext->BounceBuffer, nullptr);
    // Counts the blocks still allocated under the driver's tag: whatever the failed search may
    // have taken must have been given back.
    EXPECT_EQ(standin::OutstandingPool(WDM_POOL_TAG), standin::PoolUsage{});
}

TEST_F(SetupTest, FindDescribesOneAdapterWithABounceBuffer)
{
    CompanionDouble companion;
    companion.AnswerLunCount(2, 0xEE);
    auto before = ConfigBytes();
    BOOLEAN again;
    ASSERT_EQ(Find(again), static_cast<ULONG>(SP_RETURN_FOUND));
    EXPECT_FALSE(again);

    EXPECT_EQ(ext->UsbDeviceObject, companion.Device());
    ASSERT_NE(ext->UsbFileObject, nullptr);
    EXPECT_EQ(ext->UsbFileObject->DeviceObject, companion.Device());
    // One reference must remain after Find returns, since the extension keeps using UsbFileObject.
    EXPECT_EQ(standin::ReferencedFileObjects(companion.Device()), 1u) << "held for the adapter";
    EXPECT_EQ(ext->LunCount, 2);
    ASSERT_NE(ext->BounceBuffer, nullptr);
    auto block = standin::FindPoolBlock(ext->BounceBuffer);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->bytes, 65536u);
    EXPECT_EQ(block->tag, WDM_POOL_TAG);
    EXPECT_EQ(block->type, NonPagedPool);
    EXPECT_EQ(KeReadStateEvent(&ext->CommandEvent), 0) << "initialised, not signalled";
    EXPECT_EQ(ext->CurrentSrb, nullptr);
    EXPECT_FALSE(ext->CommandBusy);
    EXPECT_FALSE(ext->DeviceFailed);

    PORT_CONFIGURATION_INFORMATION expected;
    // The expectation starts from the snapshot taken before Find, and only the fields the adapter
    // owns are then changed. A stray write to any other field therefore fails the comparison. When
    // the find routine gains a field, it has to be added here too.
    std::memcpy(&expected, before.data(), sizeof(expected));
    expected.CachesData = FALSE;
    expected.ScatterGather = FALSE;
    expected.Master = FALSE;
    expected.BusInterruptLevel = 0;
    expected.NumberOfBuses = 1;
    expected.MaximumNumberOfTargets = 1;
    // Equal to the size of the bounce buffer checked above, so the largest transfer the port
    // driver is told about can still be staged in one piece.
    expected.MaximumTransferLength = 65536;
    expected.BufferAccessScsiPortControlled = TRUE;
    expected.MapBuffers = TRUE;
    expected.AutoRequestSense = TRUE;
    expected.TaggedQueuing = FALSE;
    expected.MultipleRequestPerLu = FALSE;
    expected.InitiatorBusId[0] = 7;
    EXPECT_EQ(0, std::memcmp(&adapter.Config(), &expected, sizeof(expected)))
        << "only the adapter's own fields are written";
}

TEST_F(SetupTest, ExhaustedPoolStillFindsTheAdapterWithoutBounceBuffer)
{
    CompanionDouble companion;
    // The three flags are cleared first because the find routine sets them only when it has a
    // bounce buffer. Had they started as TRUE, the test could not tell "left alone" from "set".
    adapter.Config().MapBuffers = FALSE;
    adapter.Config().AutoRequestSense = FALSE;
    adapter.Config().BufferAccessScsiPortControlled = FALSE;
    // Only allocations of exactly this size fail, so other allocations on the find path are not
    // affected. The adapter is still found, with its transfer limit and bus ID set.
    standin::FailAllocationsOfSize(BOUNCE_BUFFER_SIZE);
    BOOLEAN again;
    ASSERT_EQ(Find(again), static_cast<ULONG>(SP_RETURN_FOUND));
    EXPECT_EQ(ext->BounceBuffer, nullptr);
    EXPECT_EQ(adapter.Config().MaximumTransferLength, 65536u);
    EXPECT_FALSE(adapter.Config().MapBuffers);
    EXPECT_FALSE(adapter.Config().AutoRequestSense);
    EXPECT_FALSE(adapter.Config().BufferAccessScsiPortControlled);
    EXPECT_EQ(adapter.Config().InitiatorBusId[0], 7);
}

struct ParameterCase {
    const char *name;
    // An absent parameter (nullopt) and an empty string are separate cases, and both leave the 1
    // ms request on.
    std::optional<std::string> driverParameter;
    std::uint64_t tick;  // microseconds, once the adapter is found on the target's clock
};

class FindParameters : public SetupTest, public ::testing::WithParamInterface<ParameterCase> {};

// The find routine asks for a 1 ms tick unless the service's DriverParameter says
// TimerResolution=0.
TEST_P(FindParameters, TheFoundAdapterAsksForA1msTickUnlessTheParameterSaysNo)
{
    const ParameterCase &c = GetParam();
    // The clock idles at 15000 microseconds and can go down to 1000, so the tick read after Find
    // shows whether the finer one was requested.
    standin::ConfigureClockTicks({15000, 1000, false});
    // Must be set before Find, because that is when the parameter takes effect.
    port.SetDriverParameter(c.driverParameter);
    CompanionDouble companion;
    BOOLEAN again;
    ASSERT_EQ(Find(again), static_cast<ULONG>(SP_RETURN_FOUND));
    EXPECT_EQ(standin::ClockTickMicroseconds(), c.tick);
}

// The rows fix the parsing rules. Settings are separated by semicolon, comma, blank or tab, the
// name matches in any case but only as a whole, and the value must be exactly "0", so "01" does
// not switch the tick off. When the setting is repeated the last one wins: "=0" followed by "=1"
// gives 1000.
INSTANTIATE_TEST_SUITE_P(
    Settings, FindParameters,
    ::testing::Values(
        ParameterCase{"NoParameter", std::nullopt, 1000},
        ParameterCase{"Empty", "", 1000},
        ParameterCase{"Off", "TimerResolution=0", 15000},
        ParameterCase{"OffInAnyCase", "timerRESOLUTION=0", 15000},
        ParameterCase{"On", "TimerResolution=1", 1000},
        ParameterCase{"OnlyOtherSettings", "disconnect=0", 1000},
        ParameterCase{"OffAfterASemicolon", "disconnect=0;TimerResolution=0", 15000},
        ParameterCase{"OffBeforeACommaAndABlank", "TimerResolution=0, disconnect=1", 15000},
        ParameterCase{"TheLastCounts", "TimerResolution=0 TimerResolution=1", 1000},
        ParameterCase{"OffLast", "TimerResolution=1\tTimerResolution=0", 15000},
        ParameterCase{"ALongerName", "XTimerResolution=0", 1000},
        ParameterCase{"AValueThatIsNotZero", "TimerResolution=01", 1000},
        ParameterCase{"NoValue", "TimerResolution=", 1000},
        ParameterCase{"NameAlone", "TimerResolution", 1000}),
    CaseName{});

TEST_F(SetupTest, NoAdapterAsksForNoTick)
{
    // The same clock as in the parameter tests, but with no companion to find. The tick has to
    // stay at 15000, as a failed search must not leave a request behind.
    standin::ConfigureClockTicks({15000, 1000, false});
    CompanionDouble unlisted(bulkscsi::test::InterfaceRegistration::None);
    BOOLEAN again;
    EXPECT_EQ(Find(again), static_cast<ULONG>(SP_RETURN_NOT_FOUND));
    EXPECT_EQ(standin::ClockTickMicroseconds(), 15000u);
}

TEST_F(SetupTest, HwInitializeDoesNothingButSucceed)
{
    // Copies the entire extension, so a write to any part of it during initialisation is caught.
    std::vector<UCHAR> before(adapter.ExtensionAs<UCHAR>(),
                              adapter.ExtensionAs<UCHAR>() + sizeof(ADAPTER_EXTENSION));
    EXPECT_TRUE(adapter.Initialize());
    EXPECT_EQ(std::vector<UCHAR>(adapter.ExtensionAs<UCHAR>(),
                                 adapter.ExtensionAs<UCHAR>() + sizeof(ADAPTER_EXTENSION)),
              before);
}

}  // namespace
}  // namespace bulkscsi::test
