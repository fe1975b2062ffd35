// The drivers' i386 objects, the adapter driver's linked into bulkscsi.sys and the companion
// driver's, must need no C or C++ runtime: no global constructors, no exceptions or unwind
// tables, no run-time type information, no new or delete.
#include "tests/packaging/driverfile/object_listing.h"
#include "tests/support/run_tool.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace driverfile {
namespace {

constexpr char kBuildFirst[] = "build the i386 preset first: cmake --build --preset i386";

// A driver library and the object and entry point whose listing shows it was listed whole.
struct DriverLibrary {
    const char *path;
    const char *entryObject;
    const char *entrySymbol;
};

TEST(DriverObjects, NeedNoRuntimeTheKernelLacks)
{
    for (DriverLibrary library :
         {DriverLibrary{BULKSCSI_DRIVER_LIBRARY, "setup.cpp.obj", "_DriverEntry@8"},
          DriverLibrary{BULKSCSI_COMPANION_LIBRARY, "entry.cpp.obj", "_UsbCompanionDriverEntry@8"}}) {
        SCOPED_TRACE(library.path);
        const std::filesystem::path path = library.path;
        ASSERT_TRUE(std::filesystem::exists(path)) << "no " << path << ": " << kBuildFirst;
        const ToolOutput sections = RunTool({BULKSCSI_I686_OBJDUMP, "-h", path.string()});
        const ToolOutput symbols = RunTool({BULKSCSI_I686_NM, "-A", "-P", path.string()});
        ASSERT_TRUE(sections.ran) << BULKSCSI_I686_OBJDUMP << " could not list " << path;
        ASSERT_TRUE(symbols.ran) << BULKSCSI_I686_NM << " could not list " << path;
        // A listing that lost the driver's entry point is no listing of the driver.
        const std::string entry = std::string("[") + library.entryObject + "]: " + library.entrySymbol + " T";
        ASSERT_NE(symbols.output.find(entry), std::string::npos) << symbols.output;
        ASSERT_NE(sections.output.find(std::string(library.entryObject) + ":     file format pe-i386"),
                  std::string::npos)
            << sections.output;

        for (const std::string &finding : FindRuntimeNeeds(sections.output, symbols.output)) {
            ADD_FAILURE() << finding;
        }
    }
}

// Listing lines as the i386 tools print them for an object with a global constructor, a
// try/catch, a typeid, a guarded static, a delete and unwind tables.
TEST(DriverObjects, EachRuntimeNeedIsNamed)
{
    const std::string sections =
        "In archive libbad.a:\n\n"
        "bad.obj:     file format pe-i386\n\n"
        "Sections:\n"
        "Idx Name          Size      VMA       LMA       File off  Algn\n"
        "  0 .text         00000090  00000000  00000000  00000204  2**4\n"
        "                  CONTENTS, ALLOC, LOAD, RELOC, READONLY, CODE\n"
        "  4 .gcc_except_table 00000010  00000000  00000000  0000029c  2**2\n"
        "  6 .ctors        00000004  00000000  00000000  000002c0  2**2\n"
        "  7 .eh_frame     00000078  00000000  00000000  000002d0  2**2\n";
    const std::string symbols =
        "libbad.a[bad.obj]: .text t 0 \n"
        "libbad.a[bad.obj]: __Unwind_Resume U         \n"
        "libbad.a[bad.obj]: __Z1fP1B T 0 \n"
        "libbad.a[bad.obj]: __ZTI1B R 0 \n"
        "libbad.a[bad.obj]: __ZTVN10__cxxabiv117__class_type_infoE U         \n"
        "libbad.a[bad.obj]: __ZdlPvj U         \n"
        "libbad.a[bad.obj]: ___cxa_guard_acquire U         \n"
        "libbad.a[bad.obj]: ___gxx_personality_v0 U         \n"
        "libbad.a[bad.obj]: _atexit U         \n";
    const std::vector<std::string> expected = {
        "bad.obj: section .gcc_except_table means exception tables",
        "bad.obj: section .ctors means global constructors",
        "bad.obj: section .eh_frame means unwind tables",
        "libbad.a[bad.obj]: symbol __Unwind_Resume means exception unwinding",
        "libbad.a[bad.obj]: symbol __ZTI1B means run-time type information",
        "libbad.a[bad.obj]: symbol __ZTVN10__cxxabiv117__class_type_infoE means run-time type",
        "libbad.a[bad.obj]: symbol __ZdlPvj means operator delete",
        "libbad.a[bad.obj]: symbol ___cxa_guard_acquire means C++ runtime support",
        "libbad.a[bad.obj]: symbol ___gxx_personality_v0 means exception handling",
        "libbad.a[bad.obj]: symbol _atexit means destructor registration",
    };

    const std::vector<std::string> findings = FindRuntimeNeeds(sections, symbols);
    ASSERT_EQ(findings.size(), expected.size()) << testing::PrintToString(findings);
    for (size_t i = 0; i < findings.size(); ++i) {
        EXPECT_EQ(findings[i].rfind(expected[i], 0), 0u) << findings[i];
    }
}

}  // namespace
}  // namespace driverfile
