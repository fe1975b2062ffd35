// Reading an interface list as IoGetDeviceInterfaces hands it out.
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

}  // namespace bulkscsi::test
