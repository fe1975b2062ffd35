// Reading an interface list as IoGetDeviceInterfaces hands it out.
// Runs on: the test's thread, at PASSIVE_LEVEL, as the kernel's interface routines ask.
#pragma once

#include <string>
#include <vector>

#include "standin/kernel.h"

namespace bulkscsi::test {

// The names, in order, up to the empty one that ends the list.
inline std::vector<std::u16string> NamesIn(PCWSTR list)
{
    std::vector<std::u16string> names;
    for (std::u16string name = list; !name.empty(); name = list) {
        names.push_back(name);
        list += name.size() + 1;
    }
    return names;
}

// A registered and enabled interface; the kernel's copy of its name is freed at once.
inline std::u16string EnableInterface(PDEVICE_OBJECT device, const GUID &guid,
                                      PUNICODE_STRING reference = nullptr)
{
    UNICODE_STRING link{};
    if (!NT_SUCCESS(IoRegisterDeviceInterface(device, &guid, reference, &link))) {
        return {};
    }
    IoSetDeviceInterfaceState(&link, TRUE);
    std::u16string name(link.Buffer, link.Length / sizeof(WCHAR));
    RtlFreeUnicodeString(&link);
    return name;
}

// Enables an interface of the device and opens it as the adapter driver does; the file object,
// or nullptr when the open fails.
inline PFILE_OBJECT OpenThroughInterface(PDEVICE_OBJECT device, const GUID &guid)
{
    std::u16string name = EnableInterface(device, guid);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, name.c_str());
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT opened = nullptr;
    return NT_SUCCESS(IoGetDeviceObjectPointer(&link, 0x1F03FF, &file, &opened)) ? file : nullptr;
}

}  // namespace bulkscsi::test
