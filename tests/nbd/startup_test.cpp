// The start: a parameter set the export cannot serve is refused before anything is written,
// with a message that names the parameter or file; one it can serve boots the driver.
#include <gtest/gtest.h>

#include <fstream>

#include "nbd/startup.h"
#include "tests/nbd/served_unit.h"
#include "tests/support/child_process.h"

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
    // 100 bytes are less than one block of 512.
    MakeFile(tooSmall, 100);
    std::string damaged = (folder / "damaged.sys").string();
    MakeFile(damaged, 600);
    struct Case {
        Parameters parameters;
        const char *said;
    };
    // Each set parses, and only the start checks can turn it down. Four units of 2T ask for 8T in
    // all.
    const Case cases[] = {
        {{{"image", (folder / "missing.img").string()}}, "missing.img"},
        {{{"image", tooSmall}}, "holds no whole 512-byte block"},
        {{{"size", "2T"}, {"units", "4"}}, "do not fit in the"},
        // No device has ids 0000:0000.
        {{{"usb-device", "0000:0000"}}, "no USB mass-storage device"},
        {{{"trace", (folder / "no-such-folder" / "trace.txt").string()}},
         "trace=" /* the folder does not exist */},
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
        // Only the first key is looked at, so a case with its own trace= must put it first. The
        // others get a trace path that could be written, which makes its absence afterwards
        // meaningful.
        if (parameters.front().first != "trace") {
            parameters.emplace_back("trace", trace);
        }
        std::string refusal = RefusalOf(parameters);
        EXPECT_NE(refusal.find(test.said), std::string::npos) << refusal;
        EXPECT_FALSE(std::filesystem::exists(trace)) << "the trace file was made";
        // The image file must still hold its 100 bytes, neither padded nor cut.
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

}  // namespace
}  // namespace bulkscsi::test
