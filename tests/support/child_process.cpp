/*
 * Spawns a program in a process group of its own, with its output going to two files in a scratch
 * folder, and turns its end into an exit status and two strings. With files instead of pipes
 * nobody has to read while the child runs, so they are read once it has been reaped. pid_ is
 * positive while there is a child to reap and -1 after a Wait has collected it, which allows one
 * Wait per child.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace bulkscsi::test {
namespace {

int StatusOf(int status)
{
    // A child ended by SIGKILL (9) gives 137; one that exits with 3 gives 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ScratchFolder::ScratchFolder()
{
    std::string name = "bulkscsi-test-" + std::to_string(::getpid()) + "-XXXXXX";
    std::string pattern = (std::filesystem::temp_directory_path() / name).string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name only after this
    // call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch folder from " + pattern);
    }
    path_ = pattern;
}

ScratchFolder::~ScratchFolder()
{
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchFolder::Files() const
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

ChildProcess::ChildProcess(const std::vector<std::string> &arguments)
    : out_(captured_ / "stdout"), err_(captured_ / "stderr")
{
    std::vector<std::string> words = arguments;
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A group of its own, so that killing the child also kills what it started: a shell's
    // QEMU, nbdkit's --run command.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    int failed = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + arguments.at(0));
    }
}

ChildProcess::~ChildProcess()
{
    // The group's id equals the child's pid, so the negative pid reaches the whole group; waitpid
    // then leaves no zombie.
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void ChildProcess::Signal(int signal) const { ::kill(pid_, signal); }

ProcessResult ChildProcess::Wait()
{
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    return {StatusOf(status), ReadFile(out_), ReadFile(err_)};
}

ProcessResult ChildProcess::Wait(std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        // Checked only after a poll that found the child still running, so one that has already
        // ended is not reported as killed.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            ProcessResult result{StatusOf(status), ReadFile(out_), ReadFile(err_)};
            result.err += "\n(killed after " + std::to_string(limit.count()) + " s)";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return {StatusOf(status), ReadFile(out_), ReadFile(err_)};
}

ProcessResult RunProcess(const std::vector<std::string> &argv, std::chrono::seconds limit)
{
    return ChildProcess(argv).Wait(limit);
}

std::string ReadFile(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace bulkscsi::test
