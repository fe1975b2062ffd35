// A fiber: code with a stack of its own that runs inside the thread that resumes it, until it
// yields back or its body returns. Switching is a user-space context switch, so a world that
// keeps its worker routines on fibers runs them in one thread, in an order of its own choosing.
//
// To the platform stand-in a fiber is a thread of its own: its IRQL and its driver-call mark
// (platform/runtime/driver_call.h) go with it when it leaves the thread and come back when it
// returns. The sanitizers are told of every switch, so that AddressSanitizer knows the stack
// in use and ThreadSanitizer sees the fiber as the thread it stands for.
// Runs on: the thread that resumes it; its code at the IRQL it left with.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "platform/runtime/driver_call.h"
#include "standin/kernel.h"

namespace standin {

class Fiber {
public:
    // The body runs at the first Resume.
    explicit Fiber(std::function<void()> body);
    // A fiber suspended inside its body loses its stack without unwinding it.
    ~Fiber();
    Fiber(const Fiber &) = delete;
    Fiber &operator=(const Fiber &) = delete;

    // From outside every fiber: runs this one until it yields or its body returns. What its
    // body throws is thrown here, and the fiber has then finished.
    void Resume();
    bool Finished() const { return finished_; }

    // From inside a fiber: back to the one that resumed it, until it is resumed again.
    static void Yield();
    // The fiber running on this thread, or nullptr outside every fiber.
    static Fiber *Current();

private:
    struct Context;

    static void Enter(unsigned low, unsigned high);
    void Run();
    void SwitchOut();

    std::function<void()> body_;
    std::unique_ptr<Context> context_;
    bool finished_ = false;
    std::exception_ptr thrown_;
    KIRQL irql_ = PASSIVE_LEVEL;
    DriverCallMark mark_;
};

}  // namespace standin
