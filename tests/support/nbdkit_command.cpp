/*
 * Puts together the command line that serves the plugin with nbdkit and runs it to its end. Serve
 * picks a socket path in a scratch folder, NbdkitCommand lists the program, its own options, the
 * plugin and then the plugin's parameters, and RunProcess runs that list under the time limit. A
 * 32-bit build takes its program from I386Nbdkit and fills in the driver parameters that the test
 * left out.
 */
#include "tests/support/nbdkit_command.h"

#include <algorithm>
#include <stdexcept>

namespace bulkscsi::test {
namespace {

constexpr bool k32BitBuild = UINTPTR_MAX == 0xFFFFFFFFu;

// The i386 nbdkit, unpacked once per test program.
const std::string &I386Nbdkit()
{
    // A throw leaves the static unset, so the next call tries to unpack again.
    static const std::string nbdkit = [] {
        ProcessResult unpacked = RunProcess(
            {SourceFile("scripts/lib/unpack-package.sh"), CacheFolder(), "nbdkit:i386"});
        if (unpacked.exitStatus != 0) {
            throw std::runtime_error("cannot unpack nbdkit:i386: " + unpacked.err);
        }
        // The folder is the first line printed; without a line break, find gives npos and substr
        // keeps the whole text.
        std::string folder = unpacked.out.substr(0, unpacked.out.find('\n'));
        return folder + "/usr/bin/nbdkit";
    }();
    return nbdkit;
}

}  // namespace

std::vector<std::string> NbdkitCommand(const Serving &serving, const std::string &socket)
{
    std::vector<std::string> command{k32BitBuild ? I386Nbdkit() : std::string("nbdkit"), "-U",
                                     socket};
    if (serving.run.empty()) {
        command.push_back("-f");
    } else {
        command.insert(command.end(), {"--run", serving.run});
    }
    command.insert(command.end(), serving.nbdkitOptions.begin(), serving.nbdkitOptions.end());
    command.push_back(BULKSCSI_NBD_PLUGIN_FILE);
    command.insert(command.end(), serving.parameters.begin(), serving.parameters.end());
    // The shipped files, unless the test names a file of its own.
    auto given = [&](const std::string &key) {
        // The key is compared from the parameter's start, so "companion-driver=x" does not count
        // as "driver=".
        return std::any_of(serving.parameters.begin(), serving.parameters.end(),
                           [&](const std::string &parameter) { return parameter.starts_with(key); });
    };
    if (k32BitBuild && !given("driver=")) {
        command.push_back(std::string("driver=") + BULKSCSI_DRIVER_FILE);
    }
    if (k32BitBuild && !given("companion-driver=")) {
        command.push_back(std::string("companion-driver=") + BULKSCSI_COMPANION_FILE);
    }
    return command;
}

ProcessResult Serve(const Serving &serving, std::chrono::seconds limit)
{
    // Declared here so that the folder outlasts the nbdkit process using the socket in it.
    ScratchFolder socketFolder;
    return RunProcess(NbdkitCommand(serving, (socketFolder / "socket").string()), limit);
}

std::string Quoted(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word) {
        // A quote closes the word, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string CacheFolder() { return BULKSCSI_CACHE_FOLDER; }

std::string SourceFile(const std::string &path)
{
    return std::string(BULKSCSI_SOURCE_FOLDER) + "/" + path;
}

}  // namespace bulkscsi::test
