// The start-up sequence ScsiPortInitialize runs for a legacy miniport.
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/model.h"
#include "platform/kernel/session.h"
#include "tests/scsiport/port_fixture.h"

namespace bulkscsi::test {
namespace {

// Runs ScsiPortInitialize for a scripted miniport and checks what the find routine is handed and
// which outcomes leave an adapter behind. Unlike PortTest, this fixture adds no adapter of its
// own, so port.Adapters() shows just what the start-up kept. A test scripts find or initialize,
// makes the call, then reads the returned status, what the callbacks noted and the adapter list.
// The call is not given a port driver, so the fixture's port has to exist before it.
class PortStartupTest : public ::testing::Test {
protected:
    standin::VerifierRecorder verifier;
    FakeMiniport miniport;
    standin::VirtualTimeScheduler clock;
    standin::PortDriver port{clock, standin::PortProfile::Nt()};

    // Takes the registration by value, so a test can alter its copy first. The context lives only
    // as long as this call; a test that compares its address calls ScsiPortInitialize itself.
    ULONG Initialize(HW_INITIALIZATION_DATA hw)
    {
        ULONG context = 0;
        return ScsiPortInitialize(nullptr, nullptr, &hw, &context);
    }
};

TEST_F(PortStartupTest, RegistrationShorterThanTheLegacyRecordIsRefused)
{
    bool found = false;
    miniport.find = [&](PVOID, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN) {
        found = true;
        return ULONG{SP_RETURN_FOUND};
    };
    auto hw = miniport.Registration();
    // Only the declared size changes, to end just before DeviceId; the record itself is whole. The
    // refusal has to come before the find routine is called, which found checks.
    hw.HwInitializationDataSize = offsetof(HW_INITIALIZATION_DATA, DeviceId);
    EXPECT_FALSE(NT_SUCCESS(static_cast<NTSTATUS>(Initialize(hw))));
    EXPECT_FALSE(found);
    EXPECT_TRUE(port.Adapters().empty());
}

TEST_F(PortStartupTest, AdapterNotFoundOrInErrorIsNotKept)
{
    // The passes share one port, so the empty list at the end of each also shows that nothing is
    // left from the pass before.
    for (ULONG result : {ULONG{SP_RETURN_NOT_FOUND}, ULONG{SP_RETURN_ERROR}, ULONG{SP_RETURN_BAD_CONFIG}}) {
        SCOPED_TRACE("find result " + std::to_string(result));
        bool initialized = false;
        miniport.find = [&](PVOID, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN) { return result; };
        // Assigns and returns true, so if this routine ran it would report success and leave its
        // mark.
        miniport.initialize = [&](PVOID) { return initialized = true; };
        EXPECT_FALSE(NT_SUCCESS(static_cast<NTSTATUS>(Initialize(miniport.Registration()))));
        EXPECT_FALSE(initialized);
        EXPECT_TRUE(port.Adapters().empty());
    }
}

TEST_F(PortStartupTest, FindSeesAZeroedExtensionAndTheDefaultConfiguration)
{
    PORT_CONFIGURATION_INFORMATION seen{};
    bool zeroed = true;
    miniport.find = [&](PVOID ext, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN) {
        // Reads the first 64 bytes, so the registration must ask for an extension at least that
        // long.
        for (int i = 0; i < 64; ++i) {
            zeroed = zeroed && static_cast<UCHAR *>(ext)[i] == 0;
        }
        // Copied before the routine fills in its own values, so the checks below see what the port
        // driver handed over.
        seen = *config;
        config->NumberOfBuses = 1;
        config->MaximumNumberOfTargets = 1;
        config->InitiatorBusId[0] = 7;
        return ULONG{SP_RETURN_FOUND};
    };
    EXPECT_EQ(Initialize(miniport.Registration()), static_cast<ULONG>(STATUS_SUCCESS));
    EXPECT_TRUE(zeroed);
    EXPECT_EQ(seen.Length, sizeof(PORT_CONFIGURATION_INFORMATION));
    EXPECT_EQ(seen.AdapterInterfaceType, Isa);
    EXPECT_EQ(seen.MaximumTransferLength, 0xFFFFFFFFu) << "unlimited until the miniport says";
    EXPECT_TRUE(seen.AutoRequestSense) << "as the registration asked";
    EXPECT_FALSE(seen.MapBuffers);
    EXPECT_EQ(seen.NumberOfAccessRanges, 0u);
    ASSERT_EQ(port.Adapters().size(), 1u);
}

struct FindCase {
    const char *name;
    std::optional<std::string> driverParameter;  // in the registry
};

class FindArguments : public PortStartupTest, public ::testing::WithParamInterface<FindCase> {};

// As the target system's port driver hands them over: the context the miniport gave
// ScsiPortInitialize, the registry's driver parameter or NULL, 17 physical breaks and a latched
// interrupt for the driver's ISA registration.
TEST_P(FindArguments, TheFindRoutineGetsTheObservedDefaults)
{
    const FindCase &c = GetParam();
    // Has to come before ScsiPortInitialize, because the find routine gets the parameter during
    // that call.
    port.SetDriverParameter(c.driverParameter);
    PORT_CONFIGURATION_INFORMATION seen{};
    miniport.find = [&](PVOID, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN) {
        seen = *config;
        return ULONG{SP_RETURN_FOUND};
    };
    HW_INITIALIZATION_DATA hw = miniport.Registration();
    // Declared here rather than through Initialize, so its address can be compared with the
    // context the find routine received.
    ULONG context = 0;
    ASSERT_EQ(ScsiPortInitialize(nullptr, nullptr, &hw, &context),
              static_cast<ULONG>(STATUS_SUCCESS));

    EXPECT_EQ(miniport.foundWith.hwContext, &context);
    if (c.driverParameter) {
        // An ASSERT, because building a std::string from a null pointer on the next line would be
        // undefined.
        ASSERT_NE(miniport.foundWith.argumentString, nullptr);
        EXPECT_EQ(std::string(miniport.foundWith.argumentString), *c.driverParameter);
    } else {
        EXPECT_EQ(miniport.foundWith.argumentString, nullptr);
    }
    EXPECT_EQ(seen.NumberOfPhysicalBreaks, 17u);
    EXPECT_EQ(seen.InterruptMode, Latched);
}

INSTANTIATE_TEST_SUITE_P(Observed, FindArguments,
                         ::testing::Values(FindCase{"NoDriverParameter", std::nullopt},
                                           FindCase{"DriverParameter", "disconnect=0"}),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(PortStartupTest, AgainAsksForAnotherAdapter)
{
    int calls = 0;
    // The first call gives 1 < 2, so it asks for another adapter; the second gives 2 < 2 and ends
    // the search. Each call reports an adapter found, hence two in the list.
    miniport.find = [&](PVOID, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN again) {
        *again = ++calls < 2;
        return ULONG{SP_RETURN_FOUND};
    };
    EXPECT_EQ(Initialize(miniport.Registration()), static_cast<ULONG>(STATUS_SUCCESS));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(port.Adapters().size(), 2u);
}

// A legacy miniport has no unload: what its find routine allocates is the adapter's for good,
// and the leak check at the end excuses it. Pool the same miniport allocates in any other
// routine and never frees is still a leak.
TEST_F(PortStartupTest, PoolTheFindRoutineAllocatesIsNoLeakButOtherPoolLeftIs)
{
    constexpr ULONG kTag = standin::PoolTag("Fake");
    standin::KernelSession session(standin::Timing::HandDriven);
    PVOID adapterPool = nullptr;
    miniport.find = [&](PVOID, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN) {
        // Has the same tag as the initialize routine's block, so the leak check must tell the two
        // apart by the routine that allocated them and not by tag.
        adapterPool = ExAllocatePoolWithTag(NonPagedPool, 4096, kTag);
        return ULONG{SP_RETURN_FOUND};
    };
    miniport.initialize = [&](PVOID) {
        // Drops the pointer on purpose to leave a leak. The null check becomes the routine's
        // result, so a failed allocation would fail the start-up and stop the test at the ASSERT
        // below.
        return ExAllocatePoolWithTag(NonPagedPool, 16, kTag) != nullptr;
    };
    ASSERT_EQ(Initialize(miniport.Registration()), static_cast<ULONG>(STATUS_SUCCESS));
    ASSERT_NE(adapterPool, nullptr);
    // Ending the session runs the leak check, so the findings are read after it. The 4096 bytes
    // must not be counted: one finding, with one block of 16 bytes.
    session.End();
    auto findings = verifier.Findings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::PoolLeaked);
    EXPECT_EQ(findings[0].object, "tag 'Fake': 1 block, 16 bytes") << "the initialize routine's";
}

TEST_F(PortStartupTest, FailingInitializeDropsTheAdapter)
{
    // The find routine keeps FakeMiniport's default here, so the failure comes from initialize
    // alone. The call must return a failing status and the list must stay empty.
    miniport.initialize = [](PVOID) { return BOOLEAN{FALSE}; };
    EXPECT_FALSE(NT_SUCCESS(static_cast<NTSTATUS>(Initialize(miniport.Registration()))));
    EXPECT_TRUE(port.Adapters().empty());
}

}  // namespace
}  // namespace bulkscsi::test
