/*
 * Starts a tool with its standard output tied to a pipe, collects what it prints until the pipe
 * closes, then reaps it and checks its exit status. An empty argument list, a failed pipe or a
 * failed start gives an empty result with ran false.
 */
#include "tests/support/run_tool.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace driverfile {
namespace {

// Both ends of a pipe, closed when it goes out of scope.
class Pipe {
public:
    Pipe() { ok_ = pipe(ends_) == 0; }
    ~Pipe()
    {
        CloseWriteEnd();
        if (ok_) {
            close(ends_[0]);
        }
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    bool ok() const { return ok_; }
    int readEnd() const { return ends_[0]; }
    int writeEnd() const { return ends_[1]; }
    void CloseWriteEnd()
    {
        if (ok_ && ends_[1] >= 0) {
            close(ends_[1]);
            // Marks the end as closed, so the destructor does not close the descriptor a second
            // time.
            ends_[1] = -1;
        }
    }

private:
    int ends_[2] = {-1, -1};
    bool ok_ = false;
};

std::string ReadAll(int descriptor)
{
    std::string text;
    char buffer[4096];
    // Ends at 0, when no write end is open any more, or at a read error, keeping the text so far.
    for (ssize_t got; (got = read(descriptor, buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

}  // namespace

ToolOutput RunTool(const std::vector<std::string> &arguments)
{
    Pipe output;
    if (arguments.empty() || !output.ok()) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output.writeEnd(), STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output.readEnd());

    std::vector<char *> argv;
    for (const std::string &argument : arguments) {
        // The pointers borrow from the caller's strings, which stay unchanged until the spawn.
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, ReadAll would never see the end of the output.
    output.CloseWriteEnd();
    if (spawned != 0) {
        return {};
    }
    ToolOutput result;
    // Reading comes before waiting: a tool that fills the pipe would otherwise block and never
    // exit.
    result.output = ReadAll(output.readEnd());
    int status = 0;
    result.ran = waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                 WEXITSTATUS(status) == 0;
    return result;
}

}  // namespace driverfile
