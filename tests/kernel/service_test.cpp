// Driver services: ZwLoadDriver loads an installed driver by its service name, once; a failed
// entry leaves it not loaded, so that a later load tries again.
#include <string>
#include <vector>

#include "platform/runtime/irql.h"
#include "platform/kernel/model.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

using ServiceTest = KernelTest;

// Loads a driver through ZwLoadDriver from the services installed in the kernel model. A test
// installs ScriptedEntry under a name and calls Load with a registry path; the entry notes the
// path in entered and returns what entryAnswer holds. The test thus chooses the outcome beforehand
// and sees afterwards whether the entry was reached. Both variables outlive a single test, so a
// test that checks entered clears it first.
NTSTATUS entryAnswer = STATUS_SUCCESS;
std::vector<std::u16string> entered;  // the registry path of each entry call

NTSTATUS NTAPI ScriptedEntry(PDRIVER_OBJECT, PUNICODE_STRING RegistryPath)
{
    // Length counts bytes, not characters, hence the division.
    entered.emplace_back(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
    return entryAnswer;
}

NTSTATUS Load(const std::u16string &path)
{
    // UNICODE_STRING points to a writable buffer, so the constant path is copied; the copy lives
    // until the load returns.
    std::u16string text = path;
    UNICODE_STRING name{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                        text.data()};
    return ZwLoadDriver(&name);
}

// The last part names the service. It is spelt differently from the installed bulkscsi and the
// BULKSCSI looked up below, so the test also requires names to match whatever their case.
const std::u16string kPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\BulkScsi";

TEST_F(ServiceTest, LoadsAnInstalledDriverOnceAndTriesAgainAfterAFailedEntry)
{
    DRIVER_OBJECT driver{};
    entered.clear();
    standin::InstallService(u"bulkscsi", ScriptedEntry, &driver);
    const struct {
        NTSTATUS entry;
        NTSTATUS load;
        bool loaded;
        std::size_t entries;
    } steps[] = {
        {STATUS_DEVICE_DOES_NOT_EXIST, STATUS_DEVICE_DOES_NOT_EXIST, false, 1},  // no adapter yet
        {STATUS_SUCCESS, STATUS_SUCCESS, true, 2},
        {STATUS_SUCCESS, STATUS_IMAGE_ALREADY_LOADED, true, 2},  // not entered again
    };
    std::size_t asked = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(++asked);
        entryAnswer = step.entry;
        EXPECT_EQ(Load(kPath), step.load);
        const auto service = standin::Service(u"BULKSCSI");
        ASSERT_TRUE(service);
        EXPECT_EQ(service->loaded, step.loaded);
        // Every request counts, including the failed first one and the refused third, while
        // entries stops at 2.
        EXPECT_EQ(service->loadsAsked, asked);
        EXPECT_EQ(entered.size(), step.entries);
    }
    EXPECT_EQ(entered.back(), kPath) << "the entry gets the service's registry path";
}

TEST_F(ServiceTest, AServiceNotInstalledIsNotFound)
{
    EXPECT_EQ(Load(kPath), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(standin::Service(u"bulkscsi"));
}

TEST_F(ServiceTest, ALoadAbovePassiveLevelIsRefusedAndNamed)
{
    DRIVER_OBJECT driver{};
    entered.clear();
    standin::InstallService(u"bulkscsi", ScriptedEntry, &driver);
    {
        standin::ScopedIrql raised(DISPATCH_LEVEL);
        EXPECT_FALSE(NT_SUCCESS(Load(kPath)));
    }
    // The refusal comes before the driver's entry is called.
    EXPECT_TRUE(entered.empty());
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::LoadDriverAtRaisedIrql);
}

TEST_F(ServiceTest, InstalledServicesEndWithTheSession)
{
    DRIVER_OBJECT driver{};
    standin::InstallService(u"bulkscsi", ScriptedEntry, &driver);
    session_.End();
    EXPECT_FALSE(standin::Service(u"bulkscsi"));
}

}  // namespace
}  // namespace bulkscsi::test
