// bulkscsi-sim run as a separate process, as a user runs it: its arguments, its exit status and
// what it printed. Scratch folders hold the files a test gives it or expects from it, and go
// with the test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace bulkscsi::test {

struct SimResult {
    int exitStatus = -1;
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
    std::vector<std::string> Files() const;

private:
    std::filesystem::path path_;
};

class SimProcess {
public:
    // Starts the simulator with these arguments; what it prints is kept aside for Wait.
    explicit SimProcess(const std::vector<std::string> &arguments);
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    void Signal(int signal) const;
    SimResult Wait();

private:
    ScratchFolder captured_;
    pid_t pid_ = -1;
    std::filesystem::path out_;
    std::filesystem::path err_;
};

// Starts, waits, and reads what it printed.
SimResult RunSim(const std::vector<std::string> &arguments);

std::string ReadFile(const std::filesystem::path &path);

}  // namespace bulkscsi::test
