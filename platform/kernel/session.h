// One run of the kernel model, from a clean start to the leak check. A test (or the simulator)
// holds a session for as long as the driver runs: it starts the system worker threads, the
// worker fibers or the hand-driven work queue, and at its end stops the workers and reports to
// the verifier every pool block, file object reference, I/O request and work item still held.
// Pool allocated and file objects opened inside an AdapterLifetimeScope (the find routine's,
// platform/runtime/adapter_lifetime.h) are no leak: the session lets them go without a finding.
//
// Devices and their interfaces belong to the emulated world, not to a session: they last
// until their HostDriver is destroyed, across sessions.
// Runs on: the driving thread, at PASSIVE_LEVEL; the worker threads or fibers it starts run work
// items at PASSIVE_LEVEL.
#pragma once

#include "platform/runtime/timing.h"

namespace standin {

class KernelSession {
public:
    // The world's timing says who runs the work items: in real time the system worker threads;
    // in virtual time worker fibers of the driving thread; hand-driven, the test's thread when
    // it asks (platform/kernel/internal.h, WorkMode).
    explicit KernelSession(Timing timing = Timing::RealTime);
    ~KernelSession();
    KernelSession(const KernelSession &) = delete;
    KernelSession &operator=(const KernelSession &) = delete;

    // Ends the session now: waits for the worker threads (or fibers) to drain the queue, then
    // reports and frees what is left. The destructor does this if it has not been done.
    void End();

private:
    bool ended_ = false;
};

}  // namespace standin
