// Built for the 32-bit host only, where a loaded image can run: a hand-assembled entry point,
// loaded away from its preferred base, calls the host through its import address table with
// the stdcall convention and returns what the host's routine computed.
#include "platform/loader/driver_image.h"
#include "tests/loader/test_image.h"

#include <gtest/gtest.h>

namespace loadertest {
namespace {

int __attribute__((stdcall)) Subtract(int a, int b)
{
    return a - b;
}

using Entry = int(__attribute__((stdcall)) *)(int a, int b);

// int __stdcall Entry(int a, int b) { return Subtract(a, b); }, Subtract reached through the
// absolute address of its import address table entry.
constexpr uint32_t kSlotAddressAt = 12;
const std::vector<uint8_t> kEntryCode = {
    0x8B, 0x44, 0x24, 0x08,              // mov eax, [esp+8]   ; b
    0x50,                                // push eax
    0x8B, 0x44, 0x24, 0x08,              // mov eax, [esp+8]   ; a, past the push
    0x50,                                // push eax
    0xFF, 0x15, 0x00, 0x00, 0x00, 0x00,  // call [slot]        ; Subtract pops both
    0xC2, 0x08, 0x00,                    // ret 8
};

TEST(ImageExecution, EntryCallsTheHostThroughItsRelocatedImportSlot)
{
    ImageParts parts;
    parts.code = kEntryCode;
    parts.imports = {{"arith.dll", {"Subtract"}}};
    parts.addresses = {kSectionRva[kText] + kSlotAddressAt};
    BuiltImage built = BuildImage(parts);
    Put32(built.file, kSectionFileOffset[kText] + kSlotAddressAt,
          kPreferredBase + built.slots.at("arith.dll!Subtract"));

    const auto image = standin::DriverImage::Load(
        built.file, "arith.sys", [](std::string_view dll, std::string_view name) -> const void * {
            return dll == "arith.dll" && name == "Subtract"
                       ? reinterpret_cast<const void *>(&Subtract)
                       : nullptr;
        });
    ASSERT_NE(image->Base(), kPreferredBase) << "the slot's address must need its relocation";

    const auto entry = reinterpret_cast<Entry>(reinterpret_cast<uintptr_t>(image->EntryPoint()));
    EXPECT_EQ(entry(50, 8), 42);
    EXPECT_EQ(entry(8, 50), -42);
}

}  // namespace
}  // namespace loadertest
