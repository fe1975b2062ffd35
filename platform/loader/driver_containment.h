// The loaded driver files (the adapter's, the companion's or both) kept from taking the host
// down with them. A fault inside a driver routine (SIGSEGV, SIGBUS, SIGILL or SIGFPE: in a
// file's own code, at an address it jumped to, or in a platform routine it called with a bad
// argument) and a driver routine that runs its own code
// for longer than the time limit both end the process with a stop report in the style of the
// platform's bug check: what happened, where (as a file's relative address), and the routine
// the stand-in had called. The owner's handler then prints what it has to add (the report so
// far) before the process exits with kStopExitStatus. A fault outside every driver routine is
// the host's own and takes its usual course.
//
// The routines the stand-in calls are known from their DriverCall marks (platform/runtime/
// driver_call.h); time a routine spends in a platform wait is not its own. One containment at
// a time; only the 32-bit host build runs driver files.
//
// Runs on: made and ended by the driving thread; a fault's and a hang's handler on the thread
// that ran the driver routine, at its IRQL; the watch and the stop report on threads of its
// own (no IRQL: outside the kernel model), the owner's handler on the reporting one.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/loader/loaded_driver.h"

namespace standin {

class DriverContainment {
public:
    // Called once, on a thread of the containment's own, with the stop report; the process
    // ends when it returns. The thread that stopped stays stopped: the handler must not wait
    // for it.
    using StopHandler = std::function<void(const std::string &stopReport)>;

    static constexpr int kStopExitStatus = 1;

    DriverContainment(std::vector<const LoadedDriver *> drivers,
                      std::chrono::milliseconds timeLimit, StopHandler onStop);
    ~DriverContainment();
    DriverContainment(const DriverContainment &) = delete;
    DriverContainment &operator=(const DriverContainment &) = delete;

private:
    void Watch();
    void Report();

    std::vector<const LoadedDriver *> drivers_;
    std::chrono::milliseconds timeLimit_;
    StopHandler onStop_;
    std::thread watcher_;
    std::thread reporter_;
};

}  // namespace standin
