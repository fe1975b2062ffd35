// The install package as the i386 build lays it out: bulkscsi.inf and bulkusb.inf beside the
// driver files. Both parse as setup reads them, refer only to sections and files that exist,
// and install their services as the load order needs: the companion as the function driver of
// a Bulk-Only mass-storage device, the adapter as a SCSI miniport started on demand, under the
// service name the companion asks to load.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/packaging/inf/inf_file.h"
#include "tests/packaging/inf/inf_package.h"

namespace install {
namespace {

// The folder comes from the path of the built driver file, so the INF files are looked up beside
// the binaries and not in the source tree.
const std::filesystem::path kFolder = std::filesystem::path(BULKSCSI_DRIVER_FILE).parent_path();
constexpr char kBuildFirst[] = "build the i386 preset first: cmake --build --preset i386";
// SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SPSVCINST_ASSOCSERVICE.
constexpr char kKernelDriver[] = "1";
// Kept as text because InfService holds these values as the INF spells them; an INF that wrote 0x3
// would not match.
constexpr char kDemandStart[] = "3";
constexpr unsigned long kAssociatedService = 0x2;

// A file that cannot be opened gives an empty string, not an error, which is why Read tests for
// existence itself.
std::string ReadText(const std::filesystem::path &path)
{
    std::ifstream stream(path);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

class InfPackage : public testing::Test {
protected:
    // Parses a built INF and turns each line of CheckPackage into a test failure, so a test that
    // calls this also checks the whole package, whatever else it looks at.
    InfFile Read(const char *name)
    {
        const std::filesystem::path path = kFolder / name;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this method
        // has to return an InfFile. With the file absent the run goes on with empty text, and the
        // defects listed after this message follow from that.
        EXPECT_TRUE(std::filesystem::exists(path)) << "no " << path << ": " << kBuildFirst;
        InfFile inf = InfFile::Parse(ReadText(path));
        for (const std::string &line : CheckPackage(inf, kFolder)) {
            ADD_FAILURE() << name << ": " << line;
        }
        return inf;
    }
};

// DriverVer's four-part version is the one the programs report (--version).
TEST_F(InfPackage, BothGiveTheDriversTheProgramsVersion)
{
    for (const char *name : {"bulkscsi.inf", "bulkusb.inf"}) {
        SCOPED_TRACE(name);
        // DriverVer = DATE,VERSION
        auto fields = Read(name).Fields("Version", "DriverVer");
        // Fields hands back its own copy, so it outlives the temporary InfFile. The two assertions
        // must stop the test here, before the optional is dereferenced and its second element
        // read.
        ASSERT_TRUE(fields.has_value());
        ASSERT_EQ(fields->size(), 2u);
        // The program version has three parts and the INF wants four: 1.2.3 has to appear as
        // 1.2.3.0.
        EXPECT_EQ(fields->at(1), std::string(BULKSCSI_VERSION) + ".0");
    }
}

TEST_F(InfPackage, TheAdapterIsASCSIMiniportServiceStartedOnDemand)
{
    const InfFile inf = Read("bulkscsi.inf");
    EXPECT_EQ(inf.Value("Version", "Class"), "SCSIAdapter");
    const std::vector<InfService> services = Services(inf);
    // One service although the INF has an uninstall section too: Services takes only AddService
    // lines, so the DelService checked below does not count.
    ASSERT_EQ(services.size(), 1u);
    const InfService &adapter = services[0];
    EXPECT_EQ(adapter.name, "bulkscsi") << "the service the companion asks to load";
    EXPECT_EQ(adapter.serviceType, kKernelDriver);
    EXPECT_EQ(adapter.startType, kDemandStart) << "loaded by the companion, in either order";
    EXPECT_EQ(adapter.loadOrderGroup, "SCSI miniport");
    EXPECT_EQ(adapter.binary, "bulkscsi.sys");
    ASSERT_EQ(adapter.registrySections.size(), 1u);
    const std::vector<InfLine> &values = inf.Lines(adapter.registrySections[0]);
    ASSERT_EQ(values.size(), 1u);
    // All five fields are compared in order. The '=' in the last one belongs to the value and must
    // not split the line into a key and a field.
    EXPECT_EQ(values[0].fields,
              (std::vector<std::string>{"HKR", "Parameters\\Device", "DriverParameter",
                                        "0x00000000", "TimerResolution=1"}))
        << "the port driver's parameter string, a REG_SZ: the 1 ms tick on";
    // Services does not report removals, so this directive is read straight from its section.
    const auto removal = inf.Fields("DefaultUninstall.Services", "DelService");
    ASSERT_TRUE(removal) << "the package removes the service again";
    EXPECT_EQ(removal->at(0), "bulkscsi");
}

TEST_F(InfPackage, TheCompanionIsTheFunctionDriverOfABulkOnlyMassStorageDevice)
{
    const InfFile inf = Read("bulkusb.inf");
    const std::vector<std::string> ids = MatchedIds(inf);
    // The comparison is exact, including case, and the id may stand anywhere in the list, beside
    // others.
    EXPECT_NE(std::find(ids.begin(), ids.end(), "USB\\Class_08&SubClass_06&Prot_50"), ids.end())
        << testing::PrintToString(ids);
    const std::vector<InfService> services = Services(inf);
    ASSERT_EQ(services.size(), 1u);
    const InfService &companion = services[0];
    EXPECT_EQ(companion.name, "bulkusb");
    // Masked so that further flag bits in the INF do not fail the test.
    EXPECT_EQ(companion.flags & kAssociatedService, kAssociatedService) << "the device's function driver";
    EXPECT_EQ(companion.serviceType, kKernelDriver);
    EXPECT_EQ(companion.startType, kDemandStart) << "plug and play loads it with its device";
    EXPECT_EQ(companion.binary, "bulkusb.sys");
}

// Each defect is named, with the line it is on where it has one.
TEST(InfCheck, EveryDefectIsNamed)
{
    const std::string good =
        "[Version]\nSignature=\"$WINDOWS NT$\"\nClass=X\nClassGUID={0}\nProvider=%P%\nDriverVer=1\n"
        "[SourceDisksFiles]\nbulkscsi.sys=1\n"
        "[DefaultInstall]\nCopyFiles=Files\n"
        "[DefaultInstall.Services]\nAddService=svc,,Svc\n"
        "[Files]\nbulkscsi.sys\n"
        "[Svc]\nServiceType=1\nStartType=3\nServiceBinary=%12%\\bulkscsi.sys\n"
        "[Strings]\nP=\"someone\"\n";
    // Each case swaps one piece of the good text and must cause exactly one defect. The
    // replacement bulkusb.sys therefore has to exist in the folder: otherwise the same name would
    // also be reported as missing there. That case includes the [Files] header in its search text
    // because bulkscsi.sys appears earlier, under [SourceDisksFiles].
    const struct {
        const char *label;
        std::string from;
        std::string to;
        const char *expected;
    } cases[] = {
        {"a file list that is missing", "CopyFiles=Files", "CopyFiles=Other", "file list [Other] does not exist"},
        {"a file not among the source files", "[Files]\nbulkscsi.sys", "[Files]\nbulkusb.sys",
         "[Files] names bulkusb.sys, which [SourceDisksFiles] lacks"},
        {"a service without its section", "AddService=svc,,Svc", "AddService=svc,,None",
         "service svc lacks a section"},
        {"a string not defined", "Provider=%P%", "Provider=%Q%", "line 5: %Q% is not in [Strings]"},
        {"a quote left open", "P=\"someone\"", "P=\"someone", "a quote that is not closed"},
        {"no signature", "Signature=\"$WINDOWS NT$\"", "Signature=\"$Chicago$\"", "no Signature"},
        {"a line before every section", "[Version]\n", "stray\n[Version]\n",
         "line 1: a line outside every section"},
    };
    // Without a clean base, a line found later could not be put down to the replacement.
    ASSERT_TRUE(CheckPackage(InfFile::Parse(good), kFolder).empty())
        << testing::PrintToString(CheckPackage(InfFile::Parse(good), kFolder));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = good;
        // Replaces the first match only; the assertion catches a case whose text no longer occurs
        // in the base.
        const std::size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        const std::vector<std::string> lines = CheckPackage(InfFile::Parse(text), kFolder);
        // Exactly one line, so a defect that sets off follow-up messages fails as well.
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0];
    }
}

// missing.sys is listed under [SourceDisksFiles], which leaves the folder test as the only one to
// object.
TEST(InfCheck, AFileTheListNamesMustLieInTheFolder)
{
    const std::string text =
        "[Version]\nSignature=\"$WINDOWS NT$\"\nClass=X\nClassGUID={0}\nProvider=P\nDriverVer=1\n"
        "[SourceDisksFiles]\nmissing.sys=1\n[DefaultInstall]\nCopyFiles=Files\n[Files]\nmissing.sys\n";
    const std::vector<std::string> lines = CheckPackage(InfFile::Parse(text), kFolder);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("names missing.sys, which is not in"), std::string::npos) << lines[0];
}

// Packs the awkward spellings into four lines: a CRLF ending, spaces around fields, a comma inside
// quotes, trailing comments and a section name in another case. %12% stays as written although
// [strings] is empty, and is no problem.
TEST(InfFile, ReadsKeysFieldsQuotesAndCommentsAsSetupDoes)
{
    const InfFile inf = InfFile::Parse(
        "; a comment\n[Sec]\r\nKey = a, \"b, c\" , %12%\\d ; comment\n  plain ; only a value\n"
        "[strings]\n");
    ASSERT_TRUE(inf.Problems().empty()) << testing::PrintToString(inf.Problems());
    EXPECT_EQ(inf.Fields("sec", "key"), (std::vector<std::string>{"a", "b, c", "%12%\\d"}));
    ASSERT_EQ(inf.Lines("SEC").size(), 2u);
    EXPECT_EQ(inf.Lines("SEC")[1].key, "");
    EXPECT_EQ(inf.Lines("SEC")[1].fields, (std::vector<std::string>{"plain"}));
    EXPECT_EQ(inf.Lines("SEC")[1].number, 4);
}

}  // namespace
}  // namespace install
