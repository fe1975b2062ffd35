// Counted strings: the run-time library routines the driver calls, and the pool copies of
// strings that the kernel hands out (symbolic link names, interface lists).
// Runs on: the calling driver's thread or fiber, at its IRQL.
#include <algorithm>

#include "platform/kernel/internal.h"

namespace standin::detail {

PWSTR CopyToPool(const std::u16string &text, ULONG tag)
{
    auto *copy = static_cast<PWSTR>(
        ExAllocatePoolWithTag(NonPagedPool, (text.size() + 1) * sizeof(WCHAR), tag));
    if (copy != nullptr) {
        std::copy(text.begin(), text.end(), copy);
        copy[text.size()] = u'\0';
    }
    return copy;
}

std::u16string TextOf(const UNICODE_STRING &string)
{
    if (string.Buffer == nullptr) {
        return {};
    }
    return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

// For findings: characters outside ASCII become '?'.
std::string NarrowText(const std::u16string &text)
{
    std::string narrow;
    for (char16_t c : text) {
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return narrow;
}

}  // namespace standin::detail

// The longest Length RtlInitUnicodeString gives: the NUL after it still fits in 16 bits.
constexpr USHORT kLongestString = 0xFFFC;

extern "C" VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    std::size_t bytes = 0;
    if (SourceString != nullptr) {
        while (SourceString[bytes / sizeof(WCHAR)] != u'\0' && bytes < kLongestString) {
            bytes += sizeof(WCHAR);
        }
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength =
        SourceString != nullptr ? static_cast<USHORT>(bytes + sizeof(WCHAR)) : 0;
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

extern "C" VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString->Buffer != nullptr) {
        ExFreePool(UnicodeString->Buffer);
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}
