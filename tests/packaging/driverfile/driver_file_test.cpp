// bulkscsi.sys and bulkusb.sys, as the i386 build links them, must be loadable i386 kernel-mode
// drivers that import only the routines named here: and the inspection must notice when any one
// of their properties is missing.
#include "platform/loader/pe_image.h"
#include "tests/packaging/driverfile/driver_file_check.h"
#include "tests/support/linker_map.h"
#include "platform/loader/pe_checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace driverfile {
namespace {

constexpr char kBuildFirst[] = "build the i386 preset first: cmake --build --preset i386";
// _DriverEntry@8, as the map names it.
constexpr char kEntrySymbol[] = "DriverEntry@8";

// A shipped file, what it may import, and the module whose name the damage below replaces.
struct ShippedFile {
    const char *name;
    ExpectedImports imports;
    // The name must occur in the built file in exactly this spelling, because ReplaceName searches
    // its bytes case-sensitively.
    const char *replacedModule;  // 12 characters, as long as "msvcrt.dll" with two NULs
};

// Order matters here: AnUnlistedRoutineIsNamed takes entry 1 as the companion and its imports[0]
// as ntoskrnl.exe. Each name also becomes a test name suffix, so it may hold only letters, digits
// and underscores.
const ShippedFile kShippedFiles[] = {
    {"bulkscsi",
     {{"ntoskrnl.exe",
       {"DbgPrint", "ExAllocatePoolWithTag", "ExFreePool", "ExQueueWorkItem",
        "ExSetTimerResolution", "IoBuildDeviceIoControlRequest", "IoGetDeviceInterfaces",
        "IoGetDeviceObjectPointer", "IoRegisterPlugPlayNotification",
        "IoUnregisterPlugPlayNotification", "IofCallDriver", "KeClearEvent", "KeInitializeEvent",
        "KeSetEvent", "KeWaitForSingleObject", "ObfDereferenceObject", "RtlInitUnicodeString",
        "memcpy", "memset", "memmove"}},
      {"scsiport.sys",
       {"ScsiPortInitialize", "ScsiPortNotification", "ScsiPortReadRegisterBufferUchar",
        "ScsiPortWriteRegisterBufferUchar"}}},
     "scsiport.sys"},
    // The companion calls no routine of usbd.sys: it builds its URBs itself.
    {"bulkusb",
     {{"ntoskrnl.exe",
       {"DbgPrint", "ExAllocatePoolWithTag", "ExFreePool", "IoAllocateWorkItem",
        "IoAttachDeviceToDeviceStack", "IoBuildDeviceIoControlRequest", "IoCreateDevice", "IoDeleteDevice",
        "IoDetachDevice",
        "IoFreeWorkItem", "IoQueueWorkItem", "IoRegisterDeviceInterface",
        "IoSetDeviceInterfaceState", "IofCallDriver", "IofCompleteRequest", "KeInitializeEvent",
        "KeReadStateEvent", "KeSetEvent", "KeWaitForSingleObject", "PoCallDriver", "PoStartNextPowerIrp",
        "RtlFreeUnicodeString", "ZwLoadDriver", "memcpy", "memset", "memmove"}},
      {"hal.dll", {"KeGetCurrentIrql"}}},
     "ntoskrnl.exe"},
};

// Only the directory of BULKSCSI_DRIVER_FILE is used, so both drivers and their maps must lie side
// by side there. For "bulkusb" and ".map" the result is bulkusb.map in that directory.
std::filesystem::path BuiltFile(const char *name, const char *suffix)
{
    return std::filesystem::path(BULKSCSI_DRIVER_FILE).parent_path() / (std::string(name) + suffix);
}

// Gives nullopt when the file cannot be opened; an empty file gives an empty vector instead.
// Binary mode keeps the bytes as they are on hosts that translate line ends.
std::optional<std::vector<uint8_t>> ReadBytes(const std::filesystem::path &path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(stream), {});
}

// Copies the value in the host's byte order, which is the file's order on a little-endian host:
// 0x20B is stored as 0B 02. Nothing checks the range, so offset + 2 must not pass the end of the
// file.
void Put16(std::vector<uint8_t> &file, uint32_t offset, uint16_t value)
{
    std::memcpy(file.data() + offset, &value, sizeof(value));
}

void Put32(std::vector<uint8_t> &file, uint32_t offset, uint32_t value)
{
    std::memcpy(file.data() + offset, &value, sizeof(value));
}

// Each directory entry is 8 bytes, an image-relative address followed by a size, so callers add 4
// to reach the size. An index of 5 lies 40 bytes into the table.
uint32_t DirectoryOffset(const pe::Image &image, pe::DirectoryIndex index)
{
    return image.signatureOffset + pe::kDataDirectoriesOffset + index * 8;
}

class DriverFile : public testing::TestWithParam<ShippedFile> {
protected:
    // Runs before each parameterized test. A failed assertion here keeps the test body from
    // running, so the bodies can rely on file_, entry_ and image_ being filled.
    void SetUp() override
    {
        const auto file = ReadBytes(BuiltFile(GetParam().name, ".sys"));
        const auto map = ReadBytes(BuiltFile(GetParam().name, ".map"));
        ASSERT_TRUE(file && map) << "no " << Path() << " with its map: " << kBuildFirst;
        const auto entry = SymbolAddress(std::string(map->begin(), map->end()), kEntrySymbol);
        ASSERT_TRUE(entry) << "the map of " << Path() << " names no " << kEntrySymbol << ": " << kBuildFirst;
        file_ = *file;
        entry_ = *entry;
        // The tests parse the intact file for themselves because they need its header offsets and
        // sections to know where to place the damage.
        const pe::ParseResult parsed = pe::Parse(file_);
        ASSERT_TRUE(parsed.image) << parsed.error;
        image_ = *parsed.image;
    }

    std::filesystem::path Path() const { return BuiltFile(GetParam().name, ".sys"); }
    std::vector<std::string> Check(std::span<const uint8_t> file) const
    {
        return CheckDriverFile(file, entry_, GetParam().imports);
    }

    // The tests alter copies of these bytes and leave this one intact, so that image_ keeps
    // describing it.
    std::vector<uint8_t> file_;
    // An absolute address, image base included, as CheckDriverFile expects it; the entry point
    // field in the header is relative to the image base.
    uint32_t entry_ = 0;
    pe::Image image_;
};

TEST_P(DriverFile, IsAnI386KernelModeDriver)
{
    // Each line becomes a non-fatal failure of its own, so one run shows every property the file
    // lacks.
    for (const std::string &line : Check(file_)) {
        ADD_FAILURE() << Path() << ": " << line;
    }
}

// Each case damages one property of a copy of the real file and, unless the checksum is what
// it damages, writes a correct checksum back, so that exactly the damaged property is named.
struct Damage {
    const char *label;
    // Gets the bytes to damage, the parse of the undamaged file, and the absolute address of
    // DriverEntry.
    std::function<void(std::vector<uint8_t> &, const pe::Image &, uint32_t entry)> apply;
    // Parts of the expected lines, in the order the check reports them. Their number must equal
    // the number of lines, so a side effect of the damage fails the case too.
    std::vector<std::string> expected;
    bool reseal = true;
};

// The array type holds the replacement to 12 characters plus the literal's own NUL at compile
// time: "msvcrt.dll\0\0" is 10 + 2 + 1. The copy leaves that last NUL out, so 12 bytes replace 12
// and nothing behind the name moves. Only the first occurrence is changed. A failed assertion ends
// this helper, not the test that called it.
void ReplaceName(std::vector<uint8_t> &file, const char *from, const char (&to)[13])
{
    const auto at = std::search(file.begin(), file.end(), from, from + std::strlen(from));
    ASSERT_NE(at, file.end()) << "no " << from << " in the file";
    std::copy(to, to + sizeof(to) - 1, at);
}

// An export directory with one name, placed in the unused tail of the .rdata section.
void AddExportDirectory(std::vector<uint8_t> &file, const pe::Image &image)
{
    const auto rdata = std::find_if(image.sections.begin(), image.sections.end(),
                                    [](const pe::Section &s) { return s.name == ".rdata"; });
    ASSERT_NE(rdata, image.sections.end());
    // Rounds the end of the section's data up to a multiple of 4, so 0x1235 becomes 0x1238.
    const uint32_t start = (rdata->virtualSize + 3) & ~3u;
    constexpr uint32_t kExportDirectorySize = 40;
    // The tail must hold the whole directory inside the section's raw data; beyond rawSize the
    // writes would land in whatever follows in the file.
    ASSERT_LE(start + kExportDirectorySize, rdata->rawSize);
    std::fill_n(file.begin() + rdata->rawOffset + start, kExportDirectorySize, 0);
    // Offset 24 is the count of names. The count of functions, at offset 20, keeps the zero from
    // the fill, which is why the expected line says 1 name and 0 functions.
    Put32(file, rdata->rawOffset + start + 24, 1);
    // The header takes the address the section has in memory, while the bytes above were written
    // at its file offset. Both add the same start, so they meet at the same place.
    Put32(file, DirectoryOffset(image, pe::kExportDirectory), rdata->virtualAddress + start);
    Put32(file, DirectoryOffset(image, pe::kExportDirectory) + 4, kExportDirectorySize);
}

TEST_P(DriverFile, EveryMissingPropertyIsNamed)
{
    // This local does not hide the namespace pe: a name before "::" is looked up without regard to
    // variables, so pe + pe::kSubsystemOffset adds a constant of the namespace to this offset.
    const uint32_t pe = image_.signatureOffset;
    const Damage cases[] = {
        {"windows subsystem", [&](auto &f, auto &, auto) { Put16(f, pe + pe::kSubsystemOffset, 2); },
         {"subsystem 2, a kernel-mode driver needs 1 (native)"}},
        {"x86-64 machine", [&](auto &f, auto &, auto) { Put16(f, pe + pe::kMachineOffset, 0x8664); },
         {"COFF machine 0x8664, an i386 driver needs 0x14c"}},
        {"PE32+ optional header",
         [&](auto &f, auto &, auto) { Put16(f, pe + pe::kOptionalHeaderOffset, 0x20B); },
         {"optional header magic 0x20b, PE32 needs 0x10b"}},
        {"entry point off DriverEntry",
         [&](auto &f, auto &i, auto entry) {
             // The header field is relative to the image base, so the base comes off first. With a
             // base of 0x10000, an entry at 0x116b0 gives 0x16b0, and 16 more writes 0x16c0.
             Put32(f, pe + pe::kEntryPointOffset, entry - i.imageBase + 16);
         },
         {"is not DriverEntry"}},
        {"no base relocations",
         [](auto &f, auto &i, auto) { Put32(f, DirectoryOffset(i, pe::kRelocationDirectory) + 4, 0); },
         {"no base relocations"}},
        {"relocations-stripped flag",
         [&](auto &f, auto &i, auto) {
             // The flag is added to the characteristics already there, so no other flag changes
             // and only the stripped relocations are reported.
             Put16(f, pe + pe::kCharacteristicsOffset, static_cast<uint16_t>(i.characteristics | pe::kRelocationsStripped));
         },
         {"relocations were stripped"}},
        {"C runtime import",
         [&](auto &f, auto &, auto) { ReplaceName(f, GetParam().replacedModule, "msvcrt.dll\0\0"); },
         {"imports from msvcrt.dll, which no kernel-mode driver can load",
          std::string("no import from ") + GetParam().replacedModule}},
        {"exported name", [](auto &f, auto &i, auto) { AddExportDirectory(f, i); },
         {"exports 1 name(s) and 0 function(s)"}},
        {"stale checksum",
         [&](auto &f, auto &i, auto) { Put32(f, pe + pe::kChecksumOffset, i.checksum + 1); },
         {"checksum field"},
         false},
    };
    for (const Damage &damage : cases) {
        SCOPED_TRACE(damage.label);
        // A fresh copy for each case keeps one damage from showing up in the next.
        std::vector<uint8_t> file = file_;
        damage.apply(file, image_, entry_);
        // The checksum covers the whole file, so it has to be computed after the damage. Otherwise
        // every case would also report a stale checksum and the line count below would be wrong.
        if (damage.reseal) {
            Put32(file, pe + pe::kChecksumOffset, pe::Checksum(file, pe + pe::kChecksumOffset));
        }
        const std::vector<std::string> lines = Check(file);
        // Stops before the loop when the counts differ, since the loop indexes damage.expected by
        // the position in lines.
        ASSERT_EQ(lines.size(), damage.expected.size()) << testing::PrintToString(lines);
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(damage.expected[i]), std::string::npos) << lines[i];
        }
    }
}

// Headers that cannot be parsed must give exactly one line: no other property may be reported from
// bytes that were not understood. That is also why no checksum is written back here. The section
// table case keeps the 16 directory entries of 8 bytes and then 20 bytes, half of the first
// 40-byte section header.
TEST_P(DriverFile, BrokenHeadersAreRefusedNotRead)
{
    const uint32_t pe = image_.signatureOffset;
    const struct {
        const char *label;
        std::function<void(std::vector<uint8_t> &)> apply;
        const char *expected;
    } cases[] = {
        {"cut inside the headers", [](auto &f) { f.resize(0x80); }, "the file ends at byte 128"},
        {"no MZ header", [](auto &f) { f[0] = 'X'; }, "MZ header"},
        {"PE signature past the end",
         [](auto &f) { Put32(f, 0x3C, static_cast<uint32_t>(f.size()) + 64); }, "the file ends"},
        {"no PE signature", [&](auto &f) { f[pe] = 'X'; }, "no PE signature"},
        {"cut inside the section table",
         [&](auto &f) { f.resize(pe + pe::kDataDirectoriesOffset + 16 * 8 + 20); },
         "inside the section table"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> file = file_;
        c.apply(file);
        const std::vector<std::string> lines = Check(file);
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        EXPECT_NE(lines[0].find("not a readable PE image"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0];
    }
}

// The generator puts the driver's name in place of an index, giving names such as
// Shipped/DriverFile.IsAnI386KernelModeDriver/bulkscsi.
INSTANTIATE_TEST_SUITE_P(Shipped, DriverFile, testing::ValuesIn(kShippedFiles),
                         [](const auto &shipped) { return std::string(shipped.param.name); });

// A routine the list does not name is named, with its module, and so is a module the list
// expects that the file lacks.
TEST(DriverFileImports, AnUnlistedRoutineIsNamed)
{
    const auto file = ReadBytes(BuiltFile("bulkusb", ".sys"));
    const auto map = ReadBytes(BuiltFile("bulkusb", ".map"));
    ASSERT_TRUE(file && map) << kBuildFirst;
    const uint32_t entry = *SymbolAddress(std::string(map->begin(), map->end()), kEntrySymbol);
    // A copy of the real list, altered in both directions: the file still imports the routine
    // erased here, and does not import the module added here. Each change should give one line.
    ExpectedImports imports = kShippedFiles[1].imports;
    std::erase(imports[0].routines, "ZwLoadDriver");
    imports.push_back({"usbd.sys", {"USBD_CreateConfigurationRequestEx"}});
    const std::vector<std::string> lines = CheckDriverFile(*file, entry, imports);
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning of the line.
    EXPECT_EQ(lines[0].rfind("imports ntoskrnl.exe!ZwLoadDriver, which is not among", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("no import from usbd.sys", 0), 0u) << lines[1];
}

TEST(PeChecksum, SumsWordsWithCarryAndSkipsItsOwnField)
{
    const struct {
        const char *label;
        std::vector<uint8_t> bytes;
        // An offset of 100 lies beyond these short inputs, so nothing is skipped in the first two
        // cases.
        uint32_t fieldOffset;
        uint32_t expected;
    } cases[] = {
        {"odd length pads the last word", {0x01, 0x02, 0x03, 0x04, 0x05}, 100, 0x0609 + 5},
        {"carry wraps around", {0xFF, 0xFF, 0x02, 0x00}, 100, 0x0002 + 4},
        {"the field counts as zero", {0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0x00}, 2, 0x30 + 8},
    };
    // The expected sums are 16-bit little-endian words plus the file length. For the odd length,
    // 0x0201 + 0x0403 + 0x0005 is 0x0609, plus 5. For the carry, 0xFFFF + 0x0002 is 0x10001, whose
    // high part is added back to give 0x0002, plus 4. In the last case the four 0xFF bytes at
    // offset 2 are left out, so 0x10 + 0x20 gives 0x30, plus 8.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(pe::Checksum(c.bytes, c.fieldOffset), c.expected);
    }
}

TEST(LinkerMap, FindsTheSymbolOnItsOwnLine)
{
    const std::string map =
        " .text          0x000115b0      0x1b0 objects.a(setup.cpp.obj)\n"
        "                0x000115b0                AtapiHwInitialize(void*)@4\n"
        "                0x000116b0                DriverEntry@8\n"
        "                0x000116c0                OtherDriverEntry@8\n"
        "                0x000121e0                Control(_DEVICE_OBJECT*, _IRP*)@8\n";
    // The name must match as a whole: OtherDriverEntry@8 ends in the same text but has another
    // address.
    EXPECT_EQ(SymbolAddress(map, "DriverEntry@8"), 0x116b0u);
    EXPECT_EQ(SymbolAddress(map, "Control(_DEVICE_OBJECT*, _IRP*)@8"), 0x121e0u);
    // Symbols may contain spaces, so one cut off at a space must not be found.
    EXPECT_EQ(SymbolAddress(map, "Control(_DEVICE_OBJECT*,"), std::nullopt);
    EXPECT_EQ(SymbolAddress(map, "Missing@0"), std::nullopt);
}

}  // namespace
}  // namespace driverfile
