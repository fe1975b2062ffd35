// The start: a parameter set the export cannot serve is refused before anything is written,
// with a message that names the parameter or file; one it can serve boots the driver.
#include <sys/file.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "nbd/startup.h"
#include "tests/nbd/served_unit.h"
#include "tests/support/child_process.h"
#include "tests/support/image_lock_cases.h"

namespace bulkscsi::test {
namespace {

class Start : public ::testing::Test {
protected:
    // The message PrepareStart refuses the parameters with, or "" when it takes them.
    std::string RefusalOf(const Parameters &parameters)
    {
        // Only a refusal by the start checks is turned into text. Parameters that already fail to
        // parse throw std::invalid_argument, so a case here must be well formed.
        try {
            nbd::PrepareStart(ParametersOf(parameters));
        } catch (const nbd::StartError &error) {
            return error.what();
        }
        return "";
    }

    void MakeFile(const std::string &path, std::size_t bytes)
    {
        // The temporary stream closes at the end of the statement, so the file is complete when
        // the caller goes on.
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    }

    // Must stay declared before trace, whose initializer uses it.
    ScratchFolder folder;
    std::string trace = (folder / "trace.txt").string();
};

TEST_F(Start, WhatCannotBeServedIsRefusedBeforeAnythingIsWritten)
{
    std::string tooSmall = (folder / "small.img").string();
    MakeFile(tooSmall, 100);
    std::string damaged = (folder / "damaged.sys").string();
    MakeFile(damaged, 600);
    struct Case {
        Parameters parameters;
        const char *said;
    };
    const Case cases[] = {
        {{{"image", (folder / "missing.img").string()}}, "missing.img"},
        {{{"image", tooSmall}}, "holds no whole 512-byte block"},
        {{{"size", "2T"}, {"units", "4"}}, "do not fit in the"},
        // No device has ids 0000:0000.
        {{{"usb-device", "0000:0000"}}, "no USB mass-storage device"},
        {{{"trace", (folder / "no-such-folder" / "trace.txt").string()}},
         "trace=" /* the folder does not exist */},
        // The folder takes no new file, even from root.
        {{{"trace", "/proc/trace.txt"}}, "trace=/proc/trace.txt"},
        {{{"fault", "bad-blocks=3000-3010"}},
         "names blocks outside LUN 0, which has blocks 0 to 2047"},
#if UINTPTR_MAX == 0xFFFFFFFFu
        {{{"driver", damaged}}, "damaged.sys"},
        {{{"companion-driver", damaged}}, "damaged.sys"},
#else
        {{{"driver", BULKSCSI_DRIVER_FILE}}, "32-bit host build"},
        {{{"companion-driver", BULKSCSI_DRIVER_FILE}}, "32-bit host build"},
#endif
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.said);
        Parameters parameters = test.parameters;
        if (parameters.front().first != "trace") {
            parameters.emplace_back("trace", trace);
        }
        std::string refusal = RefusalOf(parameters);
        EXPECT_NE(refusal.find(test.said), std::string::npos) << refusal;
        // CMake's --preset is no option of ours.
        EXPECT_FALSE(std::regex_search(refusal, std::regex("--(?!preset )[a-z]")))
            << "names an option, not a parameter: " << refusal;
        EXPECT_FALSE(std::filesystem::exists(trace)) << "the trace file was made";
        EXPECT_EQ(ReadFile(tooSmall), std::string(100, 'x'));
    }
}

TEST_F(Start, AServableSetBootsTheDriverAndTracesItsSrbs)
{
    {
        // The inner block destroys the unit before the trace is read back.
        ServedUnit unit({{"trace", trace}, {"units", "2"}});
        EXPECT_NE(unit.World().Description().find("LUN 0: BULKSCSI Emulated Stick"),
                  std::string::npos)
            << unit.World().Description();
    }
    std::string lines = ReadFile(trace);
    // With units=2 the second unit is LUN 1, so this line shows that the driver got past the first
    // one.
    EXPECT_NE(lines.find("SRB LUN 1 READ CAPACITY"), std::string::npos) << lines;
    EXPECT_NE(lines.find("USB lun 0 INQUIRY"), std::string::npos) << lines;
}

// Whether another run could take the image with this kind of lock (LOCK_SH or LOCK_EX) now.
bool Lockable(const std::string &image, int kind)
{
    HeldImageLock other(image, kind);
    EXPECT_TRUE(other.Opened());
    return other.Held();
}

// The export and the simulator share one lock on an image: a writer is refused while anyone
// holds it, a reader only while someone writes it, and the export holds it while it serves.
TEST_F(Start, AnExportThatWouldShareTheImageWithAWriterIsRefused)
{
    std::string image = (folder / "disk.img").string();
    MakeFile(image, 64 * 512);
    for (const ImageLockCase &c : ImageLockCases()) {
        SCOPED_TRACE(Described(c, "export"));
        std::string refusal;
        {
            HeldImageLock other(image, c.held);
            ASSERT_TRUE(other.Held());
            nbd::ExportParameters parameters = ParametersOf({{"image", image}});
            // What the start chooses for an image this process may not write.
            parameters.world.readOnly = c.readOnly;
            try {
                nbd::PrepareStart(parameters);
            } catch (const nbd::StartError &error) {
                refusal = error.what();
            }
        }
        if (c.refused) {
            EXPECT_NE(refusal.find(InUseByAnotherRun(image)), std::string::npos) << refusal;
        } else {
            EXPECT_EQ(refusal, "");
        }
    }
    {
        ServedUnit unit({{"image", image}});
        EXPECT_FALSE(Lockable(image, LOCK_SH)) << "a writing export lets others read its image";
    }
    EXPECT_TRUE(Lockable(image, LOCK_EX)) << "the lock outlived the export";
    nbd::ExportParameters readOnly = ParametersOf({{"image", image}});
    readOnly.world.readOnly = true;
    nbd::ExportWorld served(nbd::PrepareStart(readOnly), PrintStop);
    EXPECT_TRUE(Lockable(image, LOCK_SH)) << "a read-only export keeps other readers out";
    EXPECT_FALSE(Lockable(image, LOCK_EX)) << "a read-only export lets a writer in";
}

}  // namespace
}  // namespace bulkscsi::test
