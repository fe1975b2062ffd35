// Built for the 32-bit host only, where a loaded image can run: hand-assembled entry points,
// loaded away from their preferred base, call the host through their import address tables,
// each routine in its own convention, and return what the host's routines computed.
#include "platform/runtime/irql.h"
#include "platform/runtime/verifier.h"
#include "platform/loader/driver_image.h"
#include "platform/loader/standin_imports.h"
#include "tests/loader/test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace loadertest {
namespace {

// Where the code holds the absolute address of an import address table entry, which the image's
// base relocations move with the image.
struct SlotReference {
    uint32_t at;        // offset in the code
    std::string label;  // "dll!name" of the import
};

BuiltImage WithSlotReferences(ImageParts parts, const std::vector<SlotReference> &references)
{
    for (const SlotReference &reference : references) {
        parts.addresses.push_back(kSectionRva[kText] + reference.at);
    }
    BuiltImage built = BuildImage(parts);
    for (const SlotReference &reference : references) {
        Put32(built.file, kSectionFileOffset[kText] + reference.at,
              kPreferredBase + built.slots.at(reference.label));
    }
    Seal(built.file);
    return built;
}

int __attribute__((stdcall)) Subtract(int a, int b)
{
    return a - b;
}

using SubtractEntry = int(__attribute__((stdcall)) *)(int a, int b);

// int __stdcall Entry(int a, int b) { return Subtract(a, b); }
const std::vector<uint8_t> kSubtractCode = {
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
    parts.code = kSubtractCode;
    parts.imports = {{"arith.dll", {"Subtract"}}};
    const BuiltImage built = WithSlotReferences(parts, {{12, "arith.dll!Subtract"}});

    const auto image = standin::DriverImage::Load(
        built.file, "arith.sys", [](std::string_view dll, std::string_view name) -> const void * {
            return dll == "arith.dll" && name == "Subtract"
                       ? reinterpret_cast<const void *>(&Subtract)
                       : nullptr;
        });
    ASSERT_NE(image->Base(), kPreferredBase) << "the slot's address must need its relocation";

    const auto entry =
        reinterpret_cast<SubtractEntry>(reinterpret_cast<uintptr_t>(image->EntryPoint()));
    EXPECT_EQ(entry(50, 8), 42);
    EXPECT_EQ(entry(8, 50), -42);
}

// What the entry below works on, handed to it by address.
struct Scratch {
    uint8_t filled[16];   // memset(filled, 0xA5, 16)
    uint8_t source[16];   // memcpy(copied, source, 16)
    uint8_t copied[16];
    uint32_t irql;        // KeGetCurrentIrql()
    void *object;         // ObfDereferenceObject(object)
    uint32_t dereferenced;
};
static_assert(offsetof(Scratch, source) == 0x10 && offsetof(Scratch, copied) == 0x20 &&
              offsetof(Scratch, irql) == 0x30 && offsetof(Scratch, object) == 0x34 &&
              offsetof(Scratch, dereferenced) == 0x38);

using ScratchEntry = uint32_t(__attribute__((stdcall)) *)(Scratch *scratch);

// uint32_t __stdcall Entry(Scratch *s) calls four of the stand-in's routines as a driver built
// for the platform calls them: memset and memcpy (cdecl, the caller pops the arguments),
// KeGetCurrentIrql (stdcall, no arguments) and ObfDereferenceObject (fastcall, in ECX). ESI
// holds ESP from before the first call; after each call the entry returns that call's number
// unless ESP is back where it was, and 0 when all four kept it.
const std::vector<uint8_t> kStandinCallsCode = {
    0x56,                                // push esi
    0x53,                                // push ebx
    0x8B, 0x5C, 0x24, 0x0C,              // mov ebx, [esp+12]  ; s
    0x89, 0xE6,                          // mov esi, esp
    0x6A, 0x10,                          // push 16
    0x68, 0xA5, 0x00, 0x00, 0x00,        // push 0xA5
    0x53,                                // push ebx           ; s->filled
    0xFF, 0x15, 0x00, 0x00, 0x00, 0x00,  // call [memset]
    0x83, 0xC4, 0x0C,                    // add esp, 12
    0xB8, 0x01, 0x00, 0x00, 0x00,        // mov eax, 1
    0x39, 0xF4,                          // cmp esp, esi
    0x75, 0x48,                          // jne out
    0x6A, 0x10,                          // push 16
    0x8D, 0x43, 0x10,                    // lea eax, [ebx+0x10]  ; s->source
    0x50,                                // push eax
    0x8D, 0x43, 0x20,                    // lea eax, [ebx+0x20]  ; s->copied
    0x50,                                // push eax
    0xFF, 0x15, 0x00, 0x00, 0x00, 0x00,  // call [memcpy]
    0x83, 0xC4, 0x0C,                    // add esp, 12
    0xB8, 0x02, 0x00, 0x00, 0x00,        // mov eax, 2
    0x39, 0xF4,                          // cmp esp, esi
    0x75, 0x2C,                          // jne out
    0xFF, 0x15, 0x00, 0x00, 0x00, 0x00,  // call [KeGetCurrentIrql]
    0x0F, 0xB6, 0xC0,                    // movzx eax, al
    0x89, 0x43, 0x30,                    // mov [ebx+0x30], eax  ; s->irql
    0xB8, 0x03, 0x00, 0x00, 0x00,        // mov eax, 3
    0x39, 0xF4,                          // cmp esp, esi
    0x75, 0x17,                          // jne out
    0x8B, 0x4B, 0x34,                    // mov ecx, [ebx+0x34]  ; s->object
    0xFF, 0x15, 0x00, 0x00, 0x00, 0x00,  // call [ObfDereferenceObject]
    0x89, 0x43, 0x38,                    // mov [ebx+0x38], eax  ; s->dereferenced
    0xB8, 0x04, 0x00, 0x00, 0x00,        // mov eax, 4
    0x39, 0xF4,                          // cmp esp, esi
    0x75, 0x02,                          // jne out
    0x31, 0xC0,                          // xor eax, eax
    0x89, 0xF4,                          // out: mov esp, esi
    0x5B,                                // pop ebx
    0x5E,                                // pop esi
    0xC2, 0x04, 0x00,                    // ret 4
};

class StandinCalls : public testing::Test {
protected:
    void SetUp() override
    {
        ImageParts parts;
        parts.code = kStandinCallsCode;
        parts.imports = {{"ntoskrnl.exe", {"memset", "memcpy", "ObfDereferenceObject"}},
                         {"hal.dll", {"KeGetCurrentIrql"}}};
        built_ = WithSlotReferences(parts, {{0x12, "ntoskrnl.exe!memset"},
                                            {0x2E, "ntoskrnl.exe!memcpy"},
                                            {0x40, "hal.dll!KeGetCurrentIrql"},
                                            {0x58, "ntoskrnl.exe!ObfDereferenceObject"}});
        for (uint8_t i = 0; i < sizeof(scratch_.source); ++i) {
            scratch_.source[i] = static_cast<uint8_t>(0x30 + i);
        }
        scratch_.object = &unknownObject_;
    }

    uint32_t Run(const standin::ImportResolver &resolve)
    {
        const auto image = standin::DriverImage::Load(built_.file, "calls.sys", resolve);
        const auto entry =
            reinterpret_cast<ScratchEntry>(reinterpret_cast<uintptr_t>(image->EntryPoint()));
        const standin::ScopedIrql raised(DISPATCH_LEVEL);
        return entry(&scratch_);
    }

    BuiltImage built_;
    Scratch scratch_{};
    int unknownObject_ = 0;  // an object the object manager never gave out
    standin::VerifierRecorder verifier_;
};

TEST_F(StandinCalls, EachRoutineTakesItsArgumentsAndLeavesTheStackAsItsConventionSays)
{
    scratch_.dereferenced = 0xFFFFFFFF;
    ASSERT_EQ(Run(standin::StandinRoutine), 0u) << "that call left ESP elsewhere";

    EXPECT_TRUE(std::all_of(std::begin(scratch_.filled), std::end(scratch_.filled),
                            [](uint8_t b) { return b == 0xA5; }));
    EXPECT_EQ(std::memcmp(scratch_.copied, scratch_.source, sizeof(scratch_.copied)), 0);
    EXPECT_EQ(scratch_.irql, uint32_t{DISPATCH_LEVEL});
    // The object manager knows no such object: it says so, naming the address that ECX held.
    const auto findings = verifier_.Findings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::DereferenceOfUnknownObject);
    EXPECT_EQ(findings[0].object, "object " + standin::DescribeAddress(&unknownObject_));
    EXPECT_EQ(scratch_.dereferenced, 0u);
}

// Realigns the stack, as the platform's conventions do in this build, before the host's memset.
void *__attribute__((stdcall, force_align_arg_pointer))
MemsetThatPopsItsArguments(void *to, int value, size_t bytes)
{
    return std::memset(to, value, bytes);
}

// The entry's stack check is a real one: a memset that pops its caller's arguments is caught.
TEST_F(StandinCalls, TheEntrySeesARoutineThatLeavesTheStackElsewhere)
{
    const auto resolve = [](std::string_view dll, std::string_view name) -> const void * {
        return name == "memset" ? reinterpret_cast<const void *>(&MemsetThatPopsItsArguments)
                                : standin::StandinRoutine(dll, name);
    };
    EXPECT_EQ(Run(resolve), 1u);
}

}  // namespace
}  // namespace loadertest
