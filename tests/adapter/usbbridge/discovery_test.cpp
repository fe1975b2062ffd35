// GetUsbDevObj: the companion device found among the interfaces of its class, opened and
// probed in list order, and asked for its number of logical units.
#include <functional>
#include <vector>

#include "tests/adapter/usbbridge/bridge_fixture.h"
#include "contract/bulk_interface.h"

namespace bulkscsi::test {
namespace {

constexpr UCHAR kUntouched = 0xEE;

class DiscoveryTest : public BridgeTest {
protected:
    DiscoveryTest() { adapter->LunCount = kUntouched; }

    // Runs the search; the device it gives back, or nullptr when it returns FALSE. The file
    // object that holds the device is checked and released, as the adapter's end would.
    PDEVICE_OBJECT Search()
    {
        PDEVICE_OBJECT found = nullptr;
        PFILE_OBJECT file = nullptr;
        if (!GetUsbDevObj(adapter, &found, &file)) {
            return nullptr;
        }
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            EXPECT_EQ(file->DeviceObject, found) << "the reference holds the device found";
            ObfDereferenceObject(file);
        }
        return found;
    }

    static std::vector<std::u16string> OpenedNames()
    {
        std::vector<std::u16string> names;
        for (const auto &open : standin::InterfaceOpens()) {
            names.push_back(open.symbolicLink);
        }
        return names;
    }

    static std::vector<ULONG> Codes(const CompanionDouble &companion)
    {
        std::vector<ULONG> codes;
        for (const auto &request : companion.Requests()) {
            codes.push_back(request.ioControlCode);
        }
        return codes;
    }
};

const std::vector<ULONG> kProbeOnly = {IOCTL_BULK_PROBE};
const std::vector<ULONG> kProbeAndCount = {IOCTL_BULK_PROBE, IOCTL_BULK_GET_LUN_COUNT};

TEST_F(DiscoveryTest, NoInterfaceOfTheClassFindsNothing)
{
    CompanionDouble hidden(InterfaceRegistration::None);
    EXPECT_EQ(Search(), nullptr);
    EXPECT_EQ(adapter->LunCount, kUntouched);
    EXPECT_TRUE(standin::InterfaceOpens().empty());
    EXPECT_TRUE(hidden.Requests().empty());
}

// A failing list comes back NULL, and a NULL list is not freed (the fixture fails on a free
// of memory pool never gave out).
TEST_F(DiscoveryTest, FailingInterfaceListFindsNothing)
{
    CompanionDouble companion;
    standin::FailNextDeviceInterfaceList(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Search(), nullptr);
    EXPECT_EQ(adapter->LunCount, kUntouched);
    EXPECT_TRUE(standin::InterfaceOpens().empty());
}

TEST_F(DiscoveryTest, AcceptedDeviceGivesItsObjectAndItsCount)
{
    CompanionDouble companion(std::vector<DiskSettings>(3));
    EXPECT_EQ(Search(), companion.Device());
    EXPECT_EQ(adapter->LunCount, 3);
    ASSERT_EQ(Codes(companion), kProbeAndCount);
    auto requests = companion.Requests();
    EXPECT_EQ(requests[0].argument1, nullptr);
    EXPECT_NE(requests[1].argument1, nullptr);
    EXPECT_EQ(standin::OutstandingPool(standin::kInterfaceListTag).blocks, 0u);
}

// The open's reference holds the device while it is probed; a rejected device's is released
// at once, the accepted device's is kept: the adapter holds it for its life.
TEST_F(DiscoveryTest, OpensAskForTheCompanionsAccessAndOnlyTheAcceptedDeviceStaysReferenced)
{
    CompanionDouble rejecting, accepting;
    rejecting.AnswerProbe(STATUS_UNSUCCESSFUL);
    PDEVICE_OBJECT found = nullptr;
    PFILE_OBJECT file = nullptr;
    ASSERT_TRUE(GetUsbDevObj(adapter, &found, &file));
    EXPECT_EQ(found, accepting.Device());
    auto opens = standin::InterfaceOpens();
    ASSERT_EQ(opens.size(), 2u);
    for (const auto &open : opens) {
        EXPECT_EQ(open.desiredAccess, 0x1F03FFu);
    }
    for (const CompanionDouble *companion : {&rejecting, &accepting}) {
        auto requests = companion->Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].ioControlCode, IOCTL_BULK_PROBE);
        EXPECT_EQ(requests[0].referencedFileObjects, 1u) << "probed while referenced";
    }
    EXPECT_EQ(standin::ReferencedFileObjects(rejecting.Device()), 0u);
    EXPECT_EQ(standin::ReferencedFileObjects(accepting.Device()), 1u);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->DeviceObject, accepting.Device());
    ObfDereferenceObject(file);
}

TEST_F(DiscoveryTest, InterfaceThatCannotBeOpenedIsSkipped)
{
    CompanionDouble closed;
    CompanionDouble open(std::vector<DiskSettings>(2));
    closed.RefuseOpens(STATUS_ACCESS_DENIED);
    EXPECT_EQ(Search(), open.Device());
    EXPECT_EQ(adapter->LunCount, 2);
    EXPECT_EQ(OpenedNames(), (std::vector<std::u16string>{closed.InterfaceName(), open.InterfaceName()}));
    EXPECT_TRUE(closed.Requests().empty());
}

TEST_F(DiscoveryTest, DeviceThatFailsTheProbeIsSkipped)
{
    CompanionDouble failing(std::vector<DiskSettings>(4));
    CompanionDouble accepting;
    failing.AnswerProbe(STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Search(), accepting.Device());
    EXPECT_EQ(adapter->LunCount, 1);
    EXPECT_EQ(Codes(failing), kProbeOnly);
}

TEST_F(DiscoveryTest, ProbeStatusOfZeroOrMoreAccepts)
{
    struct Case {
        NTSTATUS probe;
        bool accepted;
    };
    for (Case c : {Case{STATUS_SUCCESS, true}, Case{NTSTATUS(0x40000000), true},
                   Case{NTSTATUS(0x80000005), false}, Case{STATUS_UNSUCCESSFUL, false}}) {
        SCOPED_TRACE(c.probe);
        CompanionDouble companion;
        companion.AnswerProbe(c.probe);
        EXPECT_EQ(Search(), c.accepted ? companion.Device() : nullptr);
    }
}

TEST_F(DiscoveryTest, FirstAcceptedDeviceEndsTheSearch)
{
    CompanionDouble first, second;
    EXPECT_EQ(Search(), first.Device());
    EXPECT_EQ(OpenedNames(), std::vector<std::u16string>{first.InterfaceName()});
    EXPECT_TRUE(second.Requests().empty());
}

TEST_F(DiscoveryTest, NoneAcceptedTriesEachNameOnce)
{
    CompanionDouble closed, failingFirst, failingLast;
    closed.RefuseOpens(STATUS_ACCESS_DENIED);
    failingFirst.AnswerProbe(STATUS_UNSUCCESSFUL);
    failingLast.AnswerProbe(STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Search(), nullptr);
    EXPECT_EQ(adapter->LunCount, kUntouched);
    EXPECT_EQ(OpenedNames(), (std::vector<std::u16string>{closed.InterfaceName(),
                                                          failingFirst.InterfaceName(),
                                                          failingLast.InterfaceName()}));
    EXPECT_EQ(Codes(failingFirst), kProbeOnly);
    EXPECT_EQ(Codes(failingLast), kProbeOnly);
}

// Only the first byte counts and the request's status is not looked at; a companion that
// never writes the buffer leaves the zeroes it started with.
TEST_F(DiscoveryTest, CountIsTheFirstByteOfTheBuffer)
{
    struct Case {
        const char *what;
        std::function<void(CompanionDouble &)> answer;
        UCHAR count;
    };
    const Case cases[] = {
        {"2 and garbage", [](CompanionDouble &c) { c.AnswerLunCount(2, 0xFF); }, 2},
        {"written, failed", [](CompanionDouble &c) { c.AnswerLunCount(3, 0xAB, STATUS_UNSUCCESSFUL); }, 3},
        {"zero", [](CompanionDouble &c) { c.AnswerLunCount(0, 7); }, 0},
        {"unwritten, failed", [](CompanionDouble &c) { c.LeaveLunCountUnwritten(STATUS_UNSUCCESSFUL); }, 0},
        {"unwritten, succeeded", [](CompanionDouble &c) { c.LeaveLunCountUnwritten(STATUS_SUCCESS); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        adapter->LunCount = kUntouched;
        CompanionDouble companion;
        c.answer(companion);
        EXPECT_EQ(Search(), companion.Device());
        EXPECT_EQ(adapter->LunCount, c.count);
    }
}

}  // namespace
}  // namespace bulkscsi::test
