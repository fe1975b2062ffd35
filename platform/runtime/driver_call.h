// Which driver routine the stand-in is running on each thread, so that a fault or a hang inside
// a driver can be reported by the routine it happened in, and how long that routine has run
// its own code. Every place where the stand-in calls into the driver (its entry point, the
// port driver's miniport routines, a work item's routine) marks the call; a wait of the
// platform inside it (KeWaitForSingleObject) is not the routine's own time.
//
// The marks cost a few atomic stores; what reads them (platform/loader/driver_containment)
// is there only when a loaded driver file runs.
// Runs on: marked by every thread that calls into the driver, at the IRQL of the routine it
// marks; read by the containment's watch thread and by a fault's handler on the faulting thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace standin {

class DriverCall {
public:
    // routine: the name the platform knows it by ("HwStartIo"), a string that outlives the call.
    explicit DriverCall(const char *routine);
    ~DriverCall();
    DriverCall(const DriverCall &) = delete;
    DriverCall &operator=(const DriverCall &) = delete;

private:
    const char *outer_;
};

class PlatformWait {
public:
    PlatformWait();
    ~PlatformWait();
    PlatformWait(const PlatformWait &) = delete;
    PlatformWait &operator=(const PlatformWait &) = delete;
};

// One thread's mark, readable from any thread and from a signal handler on its own.
struct DriverCallSlot {
    std::atomic<bool> used{false};
    std::atomic<pthread_t> thread{};
    std::atomic<const char *> routine{nullptr};  // nullptr: not in a driver routine
    std::atomic<std::int64_t> since{0};          // steady-clock nanoseconds of its own time
    std::atomic<int> waits{0};                   // platform waits it is inside
};

// What a thread's mark says: the routine it is in and the platform waits inside it. A fiber
// (platform/runtime/fiber.h) carries a mark of its own while it is off the thread.
struct DriverCallMark {
    const char *routine = nullptr;
    int waits = 0;
};
// Puts the mark on the calling thread, whose own time counts from now, and returns the one it
// held (none on a thread beyond the slots).
DriverCallMark ExchangeDriverCallMark(DriverCallMark mark);

inline constexpr int kDriverCallSlots = 256;
// Every thread that ever marked a call has a slot (a slot is free again once its thread ends).
DriverCallSlot *DriverCallSlots();
// This thread's slot, or nullptr if it never marked a call.
DriverCallSlot *ThisThreadsSlot();
std::int64_t SteadyNanoseconds();

// Runs once on each thread, the first time it marks a call, while a watcher is installed: how
// the containment gives a thread the signal stack it needs to report a fault in the driver.
using ThreadPreparation = void (*)();
void SetThreadPreparation(ThreadPreparation prepare);
// True while a watcher is installed (it keeps a thread preparation set for that long): a fault
// inside a driver routine then ends in the watcher's stop report rather than the host's.
bool DriverFaultsContained();

}  // namespace standin
