// Device interfaces: registered by device drivers for a device (a plug-and-play driver names its
// physical device), enabled and disabled, listed by class, and opened by symbolic link name: the
// open reaches the device at the top of that device's stack. What a device driver allows an
// open to do is a host control per interface, asked before the open's create request reaches
// the device's driver. Enabling or disabling an interface tells the drivers registered for its
// class.
// Runs on: the calling driver's thread, at PASSIVE_LEVEL; the drivers registered for a class are
// told on that same thread.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/kernel/internal.h"

namespace standin {
namespace {

// Keeps one process-wide table of interfaces behind a single mutex; the entry points take the
// lock, and the helpers they call expect it to be held. Registering creates an entry, disabled,
// and builds the link name that later serves as its key. Enabling, opening and the per-interface
// host controls all find the entry by that exact name, so registration has to come first. An open
// is judged on the entry's enabled flag, then its refusal, then its allowed access, and is logged
// with the verdict.
constexpr ACCESS_MASK kAnyAccess = 0xFFFFFFFF;
// Leaves room in a counted string's 16-bit length for the rest of the symbolic link name.
constexpr std::size_t kLongestReference = 0x7000;

// An entry's device, guid, reference, instance and link stay as registered; only the enabled flag
// and the two host controls, refusal and allowed, change afterwards.
struct Interface {
    PDEVICE_OBJECT device = nullptr;
    GUID guid{};
    std::u16string reference;
    unsigned instance = 0;
    std::u16string symbolicLink;
    bool enabled = false;
    // While empty, opens are judged on access alone; once set, this status answers every open of
    // the enabled interface until the controls are reset.
    std::optional<NTSTATUS> refusal;
    ACCESS_MASK allowed = kAnyAccess;
};

// The mutex guards every other member. It is not recursive, so code running under it must not call
// an entry point that locks it again.
struct Interfaces {
    std::mutex mutex;
    std::vector<Interface> all;  // in the order of registration
    // Grows by one for each device that has no entry when it registers. Resetting the controls
    // leaves it alone, so numbers are not handed out again.
    unsigned nextInstance = 1;
    // One-shot: the next list request takes it and clears it, whatever class or device that
    // request names.
    std::optional<NTSTATUS> failNextList;
    std::vector<InterfaceOpen> opens;
};

Interfaces &TheInterfaces()
{
    static Interfaces interfaces;
    return interfaces;
}

// Widens char by char, which is right only for ASCII; the two callers pass formatted ASCII.
std::u16string Widen(const char *text) { return std::u16string(text, text + std::strlen(text)); }

// "{4bd64700-21bc-11d5-8256-d8755bce6728}", the form symbolic link names carry.
std::u16string GuidText(const GUID &guid)
{
    // The text is always 38 characters, 32 digits, 4 hyphens and 2 braces, so 40 leaves room for
    // the NUL.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return Widen(text);
}

std::u16string SymbolicLinkFor(unsigned instance, const GUID &guid,
                               const std::u16string &reference)
{
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "\\??\\ROOT#STANDIN#%04u#", instance);
    std::u16string link = Widen(prefix) + GuidText(guid);
    return reference.empty() ? link : link + u'\\' + reference;
}

// Comparing bytes is enough because a GUID is 16 bytes with no padding.
bool SameGuid(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The match is exact, including case. The pointer leads into the vector, so it holds only under
// the lock and until an entry is added or erased.
Interface *Find(Interfaces &interfaces, const std::u16string &symbolicLink)
{
    auto found = std::find_if(interfaces.all.begin(), interfaces.all.end(),
                              [&](const Interface &i) { return i.symbolicLink == symbolicLink; });
    return found == interfaces.all.end() ? nullptr : &*found;
}

// For the host controls, where an unknown name is a mistake in the test and throws; the
// driver-facing routines use Find and answer with a status instead. The caller's lock_guard
// releases the mutex as the exception passes.
Interface &Named(Interfaces &interfaces, std::u16string_view symbolicLink)
{
    Interface *found = Find(interfaces, std::u16string(symbolicLink));
    if (found == nullptr) {
        throw std::invalid_argument(
            "no device interface has the symbolic link name \"" +
            detail::NarrowText(std::u16string(symbolicLink)) +
            "\"; pass the name that IoRegisterDeviceInterface gave");
    }
    return *found;
}

// The registered interface of that device, class and reference string, or a new one.
Interface &Registration(Interfaces &interfaces, PDEVICE_OBJECT device, const GUID &guid,
                        const std::u16string &reference)
{
    // Registering the same triple again returns the entry as it stands, with its name, enabled
    // flag and host controls kept.
    for (auto &existing : interfaces.all) {
        if (existing.device == device && SameGuid(existing.guid, guid) &&
            existing.reference == reference) {
            return existing;
        }
    }
    // The instance part of the name is the device's: the same for all its interfaces.
    auto sibling = std::find_if(interfaces.all.begin(), interfaces.all.end(),
                                [device](const Interface &i) { return i.device == device; });
    Interface added;
    added.device = device;
    added.guid = guid;
    added.reference = reference;
    // The counter moves only when the device has no entry yet: a first device with two classes
    // gets 0001 in both names, and the next device gets 0002.
    added.instance =
        sibling != interfaces.all.end() ? sibling->instance : interfaces.nextInstance++;
    added.symbolicLink = SymbolicLinkFor(added.instance, guid, reference);
    return interfaces.all.emplace_back(std::move(added));
}

// The list format: every name ended by a NUL; the pool copy adds the NUL after the last.
std::u16string ListOf(const Interfaces &interfaces, const GUID &guid, PDEVICE_OBJECT device,
                      ULONG flags)
{
    std::u16string list;
    for (const auto &entry : interfaces.all) {
        // A null device matches every device. Disabled entries are listed only when the flag asks
        // for them.
        bool wanted = SameGuid(entry.guid, guid) && (device == nullptr || entry.device == device) &&
                      (entry.enabled || (flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) != 0);
        if (wanted) {
            list += entry.symbolicLink;
            list += u'\0';
        }
    }
    return list;
}

NTSTATUS AdmitOpen(const Interface *entry, ACCESS_MASK desiredAccess)
{
    // Checked first, so an unknown name and a disabled interface look the same to the opener, even
    // if a refusal is set.
    if (entry == nullptr || !entry->enabled) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (entry->refusal) {
        return *entry->refusal;
    }
    // Any requested bit outside the allowed mask denies the open: asking 0x3 where 0x1 is allowed
    // leaves 0x2, so access is denied. With kAnyAccess the complement is 0 and nothing is denied.
    return (desiredAccess & ~entry->allowed) != 0 ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

}  // namespace

void FailNextDeviceInterfaceList(NTSTATUS status)
{
    Interfaces &interfaces = TheInterfaces();
    std::lock_guard<std::mutex> lock(interfaces.mutex);
    interfaces.failNextList = status;
}

void RefuseInterfaceOpens(std::u16string_view symbolicLink, NTSTATUS status)
{
    Interfaces &interfaces = TheInterfaces();
    std::lock_guard<std::mutex> lock(interfaces.mutex);
    Named(interfaces, symbolicLink).refusal = status;
}

void LimitInterfaceAccess(std::u16string_view symbolicLink, ACCESS_MASK allowed)
{
    Interfaces &interfaces = TheInterfaces();
    std::lock_guard<std::mutex> lock(interfaces.mutex);
    Named(interfaces, symbolicLink).allowed = allowed;
}

std::vector<InterfaceOpen> InterfaceOpens()
{
    Interfaces &interfaces = TheInterfaces();
    std::lock_guard<std::mutex> lock(interfaces.mutex);
    // The copy is made before the lock is released, so the caller's list does not change with
    // later opens.
    return interfaces.opens;
}

namespace detail {

// Drops the device's entries in every class, enabled or not, so their names are no longer found
// and no entry keeps the device's pointer.
void ForgetDeviceInterfaces(PDEVICE_OBJECT device)
{
    Interfaces &interfaces = TheInterfaces();
    std::lock_guard<std::mutex> lock(interfaces.mutex);
    std::erase_if(interfaces.all, [device](const Interface &i) { return i.device == device; });
}

std::vector<std::u16string> EnabledInterfaces(const GUID &guid)
{
    Interfaces &interfaces = TheInterfaces();
    std::lock_guard<std::mutex> lock(interfaces.mutex);
    std::vector<std::u16string> names;
    for (const auto &entry : interfaces.all) {
        if (entry.enabled && SameGuid(entry.guid, guid)) {
            names.push_back(entry.symbolicLink);
        }
    }
    return names;
}

void ResetInterfaceControls()
{
    Interfaces &interfaces = TheInterfaces();
    std::lock_guard<std::mutex> lock(interfaces.mutex);
    // Registrations and their enabled flags survive; only what the host imposed is undone.
    for (auto &entry : interfaces.all) {
        entry.refusal.reset();
        entry.allowed = kAnyAccess;
    }
    interfaces.failNextList.reset();
    interfaces.opens.clear();
}

OpenTarget OpenInterface(const std::u16string &name, ACCESS_MASK desiredAccess)
{
    Interfaces &interfaces = TheInterfaces();
    std::lock_guard<std::mutex> lock(interfaces.mutex);
    const Interface *entry = Find(interfaces, name);
    NTSTATUS status = AdmitOpen(entry, desiredAccess);
    interfaces.opens.push_back({name, desiredAccess, status});
    // The open reaches the top of the device's stack, as the object manager's does.
    return {status, NT_SUCCESS(status) ? TopOfStack(entry->device) : nullptr};
}

}  // namespace detail
}  // namespace standin

using namespace standin;

extern "C" NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                                    CONST GUID *InterfaceClassGuid,
                                                    PUNICODE_STRING ReferenceString,
                                                    PUNICODE_STRING SymbolicLinkName)
{
    if (InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!detail::IsDevice(PhysicalDeviceObject)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string reference = ReferenceString != nullptr ? detail::TextOf(*ReferenceString) : u"";
    // Checked before registering, so an overlong reference leaves no entry behind.
    if (reference.size() > kLongestReference) {
        return STATUS_INVALID_PARAMETER;
    }
    Interfaces &interfaces = TheInterfaces();
    std::lock_guard<std::mutex> lock(interfaces.mutex);
    const Interface &entry =
        Registration(interfaces, PhysicalDeviceObject, *InterfaceClassGuid, reference);
    // The caller gets its own pool buffer, to be freed by the caller. If pool runs out, the entry
    // stays registered and SymbolicLinkName is untouched; a retry finds the same entry and name.
    PWSTR copy = detail::CopyToPool(entry.symbolicLink, kSymbolicLinkTag);
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Lengths count bytes, not characters. The longest reference, 28672 characters, plus 61 for
    // the rest with a four-digit instance makes 57466 bytes, which fits 16 bits even with the NUL
    // added below.
    auto bytes = static_cast<USHORT>(entry.symbolicLink.size() * sizeof(WCHAR));
    SymbolicLinkName->Buffer = copy;
    SymbolicLinkName->Length = bytes;
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName,
                                                    BOOLEAN Enable)
{
    Interfaces &interfaces = TheInterfaces();
    std::unique_lock<std::mutex> lock(interfaces.mutex);
    Interface *entry = Find(interfaces, detail::TextOf(*SymbolicLinkName));
    if (entry == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    bool changed = entry->enabled != (Enable != FALSE);
    entry->enabled = Enable != FALSE;
    GUID guid = entry->guid;
    std::u16string link = entry->symbolicLink;
    lock.unlock();
    if (changed) {
        detail::NotifyInterfaceChange(guid, link, Enable != FALSE);
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI IoGetDeviceInterfaces(CONST GUID *InterfaceClassGuid,
                                                PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                                                PWSTR *SymbolicLinkList)
{
    Interfaces &interfaces = TheInterfaces();
    std::lock_guard<std::mutex> lock(interfaces.mutex);
    *SymbolicLinkList = nullptr;
    // Taken before the lookup, so the requested failure is used up even if nothing would have
    // matched, and the caller sees a null list.
    if (auto failure = std::exchange(interfaces.failNextList, std::nullopt)) {
        return *failure;
    }
    // No match is not a failure: the empty list still becomes a pool copy holding just the final
    // NUL, and the call succeeds.
    std::u16string list = ListOf(interfaces, *InterfaceClassGuid, PhysicalDeviceObject, Flags);
    *SymbolicLinkList = detail::CopyToPool(list, kInterfaceListTag);
    return *SymbolicLinkList != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
