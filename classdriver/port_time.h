// Waiting on the port driver's clock. With the real-time clock the class driver's thread
// blocks; with the hand-driven clock the waiting thread is the one that moves time: it runs
// the world's idle hook and advances the port driver to its next timer, as the port driver
// model's own WaitFor does, but with a way out, so that a request the adapter holds for ever
// cannot hang the program.
// Runs on: the class-driver model's thread, at PASSIVE_LEVEL.
#pragma once

#include <cstdint>
#include <functional>

#include "classdriver/request_slot.h"
#include "platform/scsiport/port_driver.h"

namespace classdriver {

using GiveUp = std::function<bool()>;

class PortTime {
public:
    explicit PortTime(standin::PortDriver &port) : port_(port) {}

    std::uint64_t Now() const { return port_.Now(); }
    bool Manual() const { return port_.MovedByHand(); }

    // Until the port driver hands the slot's SRB back (true) or giveUp() holds (false).
    bool WaitFor(const RequestSlot &slot, const GiveUp &giveUp);
    // Lets this much port time pass, or less when giveUp() holds first.
    void Sleep(std::uint64_t microseconds, const GiveUp &giveUp);

private:
    // Manual time: one move of the world towards `limit`, never past it.
    void Step(std::uint64_t limit);

    standin::PortDriver &port_;
};

}  // namespace classdriver
