// What lives as long as the system. A legacy miniport has no unload: what its find routine
// takes for the adapter (a bounce buffer in pool, the reference on the device it talks to) is
// never given back. The port driver model opens a scope around the find routine; the kernel
// model marks every pool block allocated and every file object opened on that thread while the
// scope is open, and its leak check at the end of a session excuses them and lets them go.
// The scope lives here, below both models, so that neither has to link the other.
// Runs on: the thread that runs the driver's entry routine (the driving thread, or a system
// worker when the companion loads the adapter), at PASSIVE_LEVEL, for as long as its find routine runs.
#pragma once

namespace standin {

class AdapterLifetimeScope {
public:
    AdapterLifetimeScope();
    ~AdapterLifetimeScope();
    AdapterLifetimeScope(const AdapterLifetimeScope &) = delete;
    AdapterLifetimeScope &operator=(const AdapterLifetimeScope &) = delete;
};

// True on a thread inside an AdapterLifetimeScope.
bool InAdapterLifetimeScope();

}  // namespace standin
