// How time passes in a world: the one choice from which the kernel model's work items, the port
// driver model's clock and (in world/world_time.h) the USB bus's completions and the wait clock
// all follow (docs/time.md).
// Runs on: a plain value, read on any thread.
#pragma once

namespace standin {

enum class Timing {
    RealTime,    // the host's steady clock: threads run work items, the clock's thread timers
    Virtual,     // a clock moved by the thread that waits: worker fibers run work items
    HandDriven,  // a clock the test moves: the test's thread runs work items when it asks
};

}  // namespace standin
