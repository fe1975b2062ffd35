// Device interfaces: registration and symbolic link names, enabling, and the list format that
// IoGetDeviceInterfaces hands out.
#include <cstring>

#include "platform/kernel/model.h"
#include "tests/kernel/interface_list.h"
#include "tests/kernel/scripted_device.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

// Registers, enables and lists device interfaces, and checks the names and the list layout that
// come back. ScriptedDevice supplies the devices, and EnableInterface registers and enables in one
// step where a test needs only the name. ListBuffer fetches a list, checks the pool block behind
// it, copies it out whole and frees it; Listed splits that copy into names through NamesIn. Tests
// about names compare what Listed gives, those about terminators look at ListBuffer, and those
// about failures call IoGetDeviceInterfaces themselves.
constexpr GUID kClass = {0x4BD64700, 0x21BC, 0x11D5, {0x82, 0x56, 0xD8, 0x75, 0x5B, 0xCE, 0x67, 0x28}};
constexpr GUID kOtherClass = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

class InterfaceTest : public KernelTest {
protected:
    // The list's whole buffer, every NUL included, as the pool block holds it.
    std::u16string ListBuffer(const GUID &guid, PDEVICE_OBJECT device = nullptr, ULONG flags = 0)
    {
        PWSTR list = nullptr;
        EXPECT_EQ(IoGetDeviceInterfaces(&guid, device, flags, &list), STATUS_SUCCESS);
        // Without a list there is no block to look up, so a failed call ends here with an empty
        // string, which Listed turns into no names.
        if (list == nullptr) {
            return {};
        }
        auto block = standin::FindPoolBlock(list);
        EXPECT_TRUE(block.has_value());
        EXPECT_EQ(block->tag, standin::kInterfaceListTag);
        // The length comes from the block's size and not from a terminator, so that the NULs
        // between and after the names are kept. The copy must be made before the block is freed.
        std::u16string buffer(list, block->bytes / sizeof(WCHAR));
        ExFreePool(list);
        return buffer;
    }

    std::vector<std::u16string> Listed(const GUID &guid, PDEVICE_OBJECT device = nullptr,
                                       ULONG flags = 0)
    {
        // The temporary string lives until the end of this statement, so the pointer stays valid
        // while NamesIn copies the names out of it.
        return NamesIn(ListBuffer(guid, device, flags).c_str());
    }
};

TEST_F(InterfaceTest, RegistrationGivesAPoolCopyOfTheSymbolicLinkName)
{
    ScriptedDevice device;
    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(device.get(), &kClass, nullptr, &link), STATUS_SUCCESS);
    std::u16string name(link.Buffer, link.Length / sizeof(WCHAR));
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(name.rfind(u"\\??\\", 0), 0u);
    EXPECT_TRUE(name.ends_with(u"#{4bd64700-21bc-11d5-8256-d8755bce6728}"));
    // Length counts bytes without the terminator, and MaximumLength leaves room for exactly one
    // more WCHAR, the NUL checked next.
    EXPECT_EQ(link.MaximumLength, link.Length + sizeof(WCHAR));
    EXPECT_EQ(link.Buffer[name.size()], u'\0');
    EXPECT_EQ(standin::OutstandingPool(standin::kSymbolicLinkTag).blocks, 1u);
    RtlFreeUnicodeString(&link);
    EXPECT_EQ(link.Buffer, nullptr);
    EXPECT_EQ(standin::OutstandingPool(standin::kSymbolicLinkTag).blocks, 0u);
}

TEST_F(InterfaceTest, RegisteringAgainGivesTheSameNameAndAReferenceStringExtendsIt)
{
    ScriptedDevice device;
    std::u16string first = EnableInterface(device.get(), kClass);
    EXPECT_EQ(EnableInterface(device.get(), kClass), first);
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, u"disk");
    std::u16string withReference = EnableInterface(device.get(), kClass, &reference);
    EXPECT_EQ(withReference, first + u"\\disk");
    // Three registrations give two entries: repeating one without a reference string adds nothing,
    // while the reference string makes an interface of its own.
    EXPECT_EQ(Listed(kClass), (std::vector<std::u16string>{first, withReference}));
}

TEST_F(InterfaceTest, InterfaceIsListedOnlyWhileEnabled)
{
    ScriptedDevice device;
    UNICODE_STRING link{};
    IoRegisterDeviceInterface(device.get(), &kClass, nullptr, &link);
    std::u16string name(link.Buffer, link.Length / sizeof(WCHAR));
    EXPECT_TRUE(Listed(kClass).empty());
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Listed(kClass), std::vector<std::u16string>{name});
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(Listed(kClass).empty());
    // Disabling hides the interface but keeps it registered, so the flag still brings it up.
    EXPECT_EQ(Listed(kClass, nullptr, DEVICE_INTERFACE_INCLUDE_NONACTIVE),
              std::vector<std::u16string>{name});
    RtlFreeUnicodeString(&link);
}

TEST_F(InterfaceTest, ListEndsEveryNameWithNulAndAddsOneAfterTheLast)
{
    ScriptedDevice first, second, third;
    std::u16string a = EnableInterface(first.get(), kClass);
    std::u16string b = EnableInterface(second.get(), kClass);
    std::u16string c = EnableInterface(third.get(), kClass);
    // The NULs are added as single characters, since a string literal would end at the first of
    // them. Three names thus give four NULs: one after each and one that closes the list.
    std::u16string expected = a + u'\0' + b + u'\0' + c + u'\0' + u'\0';
    EXPECT_EQ(ListBuffer(kClass), expected);
    EXPECT_EQ(standin::OutstandingPool(standin::kInterfaceListTag).blocks, 0u);
}

TEST_F(InterfaceTest, EmptyListIsOneNul)
{
    ScriptedDevice device;
    // An enabled interface of another class, so the list asked for is empty although the device
    // has something to offer.
    EnableInterface(device.get(), kOtherClass);
    EXPECT_EQ(ListBuffer(kClass), std::u16string(1, u'\0'));
}

TEST_F(InterfaceTest, ListHoldsOnlyTheClassAndTheDeviceAskedFor)
{
    ScriptedDevice first, second;
    std::u16string a = EnableInterface(first.get(), kClass);
    std::u16string b = EnableInterface(second.get(), kClass);
    std::u16string other = EnableInterface(first.get(), kOtherClass);
    EXPECT_EQ(Listed(kClass), (std::vector<std::u16string>{a, b}));
    EXPECT_EQ(Listed(kOtherClass), std::vector<std::u16string>{other});
    EXPECT_EQ(Listed(kClass, second.get()), std::vector<std::u16string>{b});
}

TEST_F(InterfaceTest, DeletedDeviceTakesItsInterfacesAlong)
{
    ScriptedDevice staying;
    std::u16string kept = EnableInterface(staying.get(), kClass);
    {
        // The inner scope destroys this device, and its interface must go with it while the other
        // device's stays listed.
        ScriptedDevice leaving;
        EnableInterface(leaving.get(), kClass);
        EXPECT_EQ(Listed(kClass).size(), 2u);
    }
    EXPECT_EQ(Listed(kClass), std::vector<std::u16string>{kept});
}

TEST_F(InterfaceTest, InjectedListFailureGivesTheStatusAndNoListOnce)
{
    ScriptedDevice device;
    EnableInterface(device.get(), kClass);
    standin::FailNextDeviceInterfaceList(STATUS_INSUFFICIENT_RESOURCES);
    WCHAR sentinel[] = u"x";
    // Starts out non-null, so the check below proves that the failing call itself writes null.
    PWSTR list = sentinel;
    EXPECT_EQ(IoGetDeviceInterfaces(&kClass, nullptr, 0, &list), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(Listed(kClass).size(), 1u);
}

TEST_F(InterfaceTest, ListWithoutPoolFails)
{
    // No interface is registered, yet the call still allocates, because even an empty list needs a
    // block for its NUL.
    standin::FailNthAllocation(1);
    PWSTR list = nullptr;
    EXPECT_EQ(IoGetDeviceInterfaces(&kClass, nullptr, 0, &list), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(list, nullptr);
}

TEST_F(InterfaceTest, UnknownNamesAndDevicesAreRefused)
{
    UNICODE_STRING unknown;
    RtlInitUnicodeString(&unknown, u"\\??\\NOTHING");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    // A zeroed structure that IoCreateDevice never made, so it is not known as a device.
    DEVICE_OBJECT notADevice{};
    UNICODE_STRING link{};
    EXPECT_EQ(IoRegisterDeviceInterface(&notADevice, &kClass, nullptr, &link),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_THROW(standin::RefuseInterfaceOpens(u"\\??\\NOTHING", STATUS_ACCESS_DENIED),
                 std::invalid_argument);
}

TEST_F(InterfaceTest, InitUnicodeStringCountsBytesWithoutTheNul)
{
    struct Case {
        PCWSTR source;
        USHORT length;
        USHORT maximumLength;
    };
    // Three characters of two bytes give a length of 6, and the NUL brings the maximum to 8. An
    // empty string still has its NUL, hence 0 and 2, while a null source has no buffer at all and
    // gives 0 and 0.
    for (Case c : {Case{u"abc", 6, 8}, Case{u"", 0, 2}, Case{nullptr, 0, 0}}) {
        UNICODE_STRING string;
        RtlInitUnicodeString(&string, c.source);
        EXPECT_EQ(string.Length, c.length);
        EXPECT_EQ(string.MaximumLength, c.maximumLength);
        EXPECT_EQ(string.Buffer, c.source);
    }
}

}  // namespace
}  // namespace bulkscsi::test
