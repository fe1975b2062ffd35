// How the real-client tests serve the plugin this build made: nbdkit in captive mode (--run),
// so that nbdkit and everything it started end with the command it runs, on a socket in a
// folder of the test's own (nbdkit 1.32 leaves the folder of -U - behind when a plugin refuses
// its parameters). The
// 64-bit plugin runs in Debian's nbdkit; the 32-bit one in the i386 nbdkit, unpacked into
// build/cache (it cannot be installed beside the 64-bit one), and through the shipped driver
// files, bulkscsi.sys and bulkusb.sys, in place of the compiled-in drivers, unless the
// parameters name a file of their own.
//
// Runs on: the test's thread, which waits for nbdkit (a process of its own); no IRQL: outside
// the kernel model.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace bulkscsi::test {

// nbdkit's own options before the plugin ("-r"), the plugin's key=value parameters, and the
// shell command that nbdkit runs with $uri set to the export's NBD URI; without one, nbdkit
// runs in the foreground (-f) until it ends by itself.
struct Serving {
    std::vector<std::string> nbdkitOptions;
    std::vector<std::string> parameters;
    std::string run;
};

std::vector<std::string> NbdkitCommand(const Serving &serving, const std::string &socket);
// Runs it to the end, killing it after `limit`.
ProcessResult Serve(const Serving &serving,
                    std::chrono::seconds limit = std::chrono::seconds(240));

// The word in single quotes, for a shell command line.
std::string Quoted(const std::string &word);

// Where files fetched for the tests are kept between runs (the i386 nbdkit, the guest's
// kernel).
std::string CacheFolder();
// The script of this source tree, by its path from the top.
std::string SourceFile(const std::string &path);

}  // namespace bulkscsi::test
