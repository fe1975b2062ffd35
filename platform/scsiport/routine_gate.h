// Runs an adapter's miniport routines one at a time, whichever thread asks, at the IRQL the
// port driver runs each at. It knows which thread is inside a routine, so that the port
// driver's entry points can tell a call from the running routine from one made elsewhere, and
// it holds back what the verifier finds inside a routine until the routine has returned and
// the gate is open again.
// Runs on: the thread that asks; the routine at DISPATCH_LEVEL, the find routine at PASSIVE_LEVEL.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/irql.h"
#include "platform/runtime/verifier.h"

namespace standin {

class RoutineGate {
public:
    explicit RoutineGate(const void *extension) : extension_(extension) {}
    RoutineGate(const RoutineGate &) = delete;
    RoutineGate &operator=(const RoutineGate &) = delete;

    // Runs the routine alone at that level. Leaving, the level drops first, then the gate
    // opens, then what was found inside is reported.
    template <typename Routine>
    auto Run(KIRQL level, Routine routine)
    {
        struct Exit {
            RoutineGate &gate;
            ~Exit() { ReportAll(gate.Leave()); }
        };
        Enter();
        Exit exit{*this};
        ScopedIrql irql(level);
        return routine();
    }

    // True on the thread that is running one of this adapter's routines.
    bool InsideRoutine() const { return owner_.load() == std::this_thread::get_id(); }
    // Inside a routine the finding waits until the routine has returned; elsewhere it is
    // reported at once.
    void Report(Rule rule, std::string object);

private:
    void Enter();
    // The findings held back, once the outermost routine leaves.
    std::vector<VerifierFinding> Leave();
    static void ReportAll(std::vector<VerifierFinding> findings);

    const void *extension_;
    // Held for as long as a routine runs: one routine at a time. Recursive so that a routine
    // entered again on the thread already inside one is reported rather than deadlocked.
    std::recursive_mutex mutex_;
    // The thread inside a routine. Atomic: the notification entry point reads it on any thread.
    std::atomic<std::thread::id> owner_{};
    // Only the owner thread, holding mutex_, touches these: how deep it is in routines, and
    // what was found inside them.
    int depth_ = 0;
    std::vector<VerifierFinding> deferred_;
};

}  // namespace standin
