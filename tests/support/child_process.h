// A program run as a separate process, as a user runs it: its arguments, its exit status and
// what it printed, with a time limit after which it is killed. Scratch folders hold the files a
// test gives it or expects from it, and go with the test.
// Runs on: the test's thread, which waits for the child; no IRQL: outside the kernel model.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace bulkscsi::test {

struct ProcessResult {
    int exitStatus = -1;  // 128 + the signal when a signal ended it
    std::string out;
    std::string err;
};

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }
    const std::filesystem::path &Path() const { return path_; }
    std::vector<std::string> Files() const;

private:
    std::filesystem::path path_;
};

class ChildProcess {
public:
    // Starts argv[0] (a path, or a name found on PATH) with the rest as its arguments; what it
    // prints is kept aside for Wait. Standard input is /dev/null.
    explicit ChildProcess(const std::vector<std::string> &argv);
    // Kills the process, and what it started, if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    void Signal(int signal) const;
    ProcessResult Wait();
    // Kills it and what it started with SIGKILL once the limit has passed; its standard error
    // then says so.
    ProcessResult Wait(std::chrono::seconds limit);

private:
    ScratchFolder captured_;
    pid_t pid_ = -1;
    std::filesystem::path out_;
    std::filesystem::path err_;
};

// Starts, waits at most `limit`, and reads what it printed.
ProcessResult RunProcess(const std::vector<std::string> &argv,
                         std::chrono::seconds limit = std::chrono::seconds(300));

std::string ReadFile(const std::filesystem::path &path);

}  // namespace bulkscsi::test
