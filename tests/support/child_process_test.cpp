// A child the tests start goes with everything it started, so that a hung guest or server
// outlives no test.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/child_process.h"

namespace bulkscsi::test {
namespace {

bool Gone(pid_t pid)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        // Killed but not yet reaped by whoever adopted it.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string ignored;
        char state = 0;
        if (stat >> ignored >> ignored >> state && state == 'Z') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ChildProcess, ATimeOutAlsoKillsWhatTheChildStarted)
{
    ScratchFolder folder;
    std::string pidFile = (folder / "grandchild").string();
    ChildProcess shell({"sh", "-c", "sleep 600 & echo $! > '" + pidFile + "'; wait"});
    ProcessResult result = shell.Wait(std::chrono::seconds(1));
    EXPECT_EQ(result.exitStatus, 128 + SIGKILL);

    pid_t grandchild = 0;
    std::ifstream(pidFile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(Gone(grandchild)) << "the shell's sleep " << grandchild << " outlived it";
}

}  // namespace
}  // namespace bulkscsi::test
