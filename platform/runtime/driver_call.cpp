#include "platform/runtime/driver_call.h"

#include <chrono>

namespace standin {
namespace {

DriverCallSlot slots[kDriverCallSlots];
std::atomic<ThreadPreparation> preparation{nullptr};

// This thread's slot. A plain pointer, so that a signal handler may read it.
thread_local DriverCallSlot *mine = nullptr;

// Gives the slot back when its thread ends.
struct SlotRelease {
    ~SlotRelease()
    {
        mine->routine = nullptr;
        mine->used = false;
        mine = nullptr;
    }
};

// Taken on the thread's first call.
DriverCallSlot *TakeSlot()
{
    if (mine != nullptr) {
        return mine;
    }
    for (DriverCallSlot &candidate : slots) {
        bool expected = false;
        if (candidate.used.compare_exchange_strong(expected, true)) {
            candidate.thread = pthread_self();
            mine = &candidate;
            thread_local SlotRelease release;
            (void)release;
            if (ThreadPreparation prepare = preparation.load()) {
                prepare();
            }
            break;
        }
    }
    return mine;
}

}  // namespace

std::int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

DriverCallSlot *DriverCallSlots() { return slots; }

DriverCallSlot *ThisThreadsSlot() { return mine; }

void SetThreadPreparation(ThreadPreparation prepare) { preparation = prepare; }

bool DriverFaultsContained() { return preparation.load() != nullptr; }

// A thread beyond the slots goes unmarked: its faults are then reported as the host's.
DriverCall::DriverCall(const char *routine)
{
    DriverCallSlot *slot = TakeSlot();
    outer_ = slot != nullptr ? slot->routine.load() : nullptr;
    if (slot != nullptr) {
        slot->since = SteadyNanoseconds();
        slot->routine = routine;
    }
}

// The routine that called the driver's (through the platform) runs its own code again from now.
DriverCall::~DriverCall()
{
    if (DriverCallSlot *slot = mine) {
        slot->routine = outer_;
        slot->since = SteadyNanoseconds();
    }
}

DriverCallMark ExchangeDriverCallMark(DriverCallMark mark)
{
    DriverCallSlot *slot = TakeSlot();
    if (slot == nullptr) {
        return {};
    }
    DriverCallMark held{slot->routine.load(), slot->waits.load()};
    slot->since = SteadyNanoseconds();
    slot->waits = mark.waits;
    slot->routine = mark.routine;
    return held;
}

PlatformWait::PlatformWait()
{
    if (DriverCallSlot *slot = mine) {
        ++slot->waits;
    }
}

PlatformWait::~PlatformWait()
{
    if (DriverCallSlot *slot = mine) {
        slot->since = SteadyNanoseconds();
        --slot->waits;
    }
}

}  // namespace standin
