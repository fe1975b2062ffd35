// What the port driver model does where real systems of the target's family differ, under the
// name of the system it was observed on. Everything else the model does as the target system's
// port driver was seen to do, whatever the profile.
// Runs on: the thread that reads the options and builds the port driver (the driving thread);
// no IRQL: it only holds values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct PortProfile {
    std::string name;
    // The kernel's normal clock tick, microseconds: a timer fires on the first tick at or after
    // its due time, counted from the last tick (TimerExpiry). 0: no tick, a timer fires at its
    // due time to the microsecond.
    std::uint64_t tickMicroseconds = 0;
    // The finest tick a driver's ExSetTimerResolution is granted.
    std::uint64_t finestTickMicroseconds = 0;
    // A tick given by hand stays whatever a driver asks for.
    bool tickFixed = false;
    // The USB host controller's latency to a transfer submitted to an idle bus
    // (platform/usb/bus_timing.h); the instant bus has none.
    std::chrono::microseconds usbControllerLatency{0};

    // The host's own time between one read of a file copy completing and the next starting,
    // as the workload's file read takes it: drawn evenly from `least` to `most`, counted, for
    // the share `tickWaitShare` of the reads, from the next clock tick.
    struct HostTime {
        std::chrono::microseconds least{0};
        std::chrono::microseconds most{0};
        double tickWaitShare = 0;
    };
    HostTime fileReadHostTime{};

    // The Windows NT family, as the target system was observed: a 15.0 ms clock tick, 1 ms
    // once a driver asks for it, and an EHCI controller that takes 250 us to see a new transfer:
    // the pair's stick took 1.6 ms from command block to status for a 64 KiB read and 0.8 ms
    // for a 4 KiB write, where the idealised high-speed bus moves their data in 1.23 and
    // 0.08 ms. Its file system took 0.5 to 3.5 ms of its own between one 64 KiB read of a
    // file copy and the next, and a third of the reads started only after a clock tick had
    // passed: at the 1 ms tick the reads came 5.8 ms apart (p90 7.2), and at 15 ms a third of
    // them took two ticks (median 15.9, p90 29.5 ms), though each read's 1.6 ms on the device
    // ended long before the first tick. A host time of its own could not do both: long enough
    // to run a read past the 15 ms tick, it would have kept the 1 ms reads 13 ms apart.
    static PortProfile Nt();
    // The design's idealised timing, for the design bound of one 64 KiB command per 2 ms
    // first poll: no clock tick.
    static PortProfile Ideal();

    // The profile of that name; nothing for a name no profile has.
    static std::optional<PortProfile> Named(std::string_view name);
    static std::vector<std::string> Names();

    // The same with a fixed tick.
    PortProfile WithTick(std::uint64_t microseconds) const;
};

// The first tick at or after `due`; `due` itself when there is no tick.
constexpr std::uint64_t OnClockTick(std::uint64_t due, std::uint64_t tick)
{
    return tick == 0 ? due : (due + tick - 1) / tick * tick;
}

// The kernel's interrupt time at `now`: the clock interrupt moves it only at each tick, so
// between ticks it is the last tick's time; `now` itself when there is no tick.
constexpr std::uint64_t InterruptTime(std::uint64_t now, std::uint64_t tick)
{
    return tick == 0 ? now : now / tick * tick;
}

// When a kernel timer set `interval` from `now` expires: an NT-family kernel counts a relative
// due time from the interrupt time, not the exact time, and expires the timer on the first
// tick at which the interrupt time has reached it. So it can fire up to a tick early: 2 ms
// asked anywhere in a 1 ms tick fires on the second tick after, and on a 15 ms tick on the next.
constexpr std::uint64_t TimerExpiry(std::uint64_t now, std::uint64_t interval, std::uint64_t tick)
{
    return OnClockTick(InterruptTime(now, tick) + interval, tick);
}

}  // namespace standin
