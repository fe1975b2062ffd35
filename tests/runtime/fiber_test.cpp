// Fibers: a body that runs in turns with its resumer on one thread, and what of the platform's
// per-thread state goes with it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/driver_call.h"
#include "platform/runtime/fiber.h"
#include "platform/runtime/irql.h"

namespace bulkscsi::test {
namespace {

using standin::Fiber;

TEST(Fiber, RunsInTurnsWithItsResumerOnTheSameThread)
{
    std::vector<int> steps;
    std::thread::id bodyThread;
    Fiber fiber([&] {
        bodyThread = std::this_thread::get_id();
        steps.push_back(1);
        Fiber::Yield();
        steps.push_back(3);
    });
    EXPECT_TRUE(steps.empty()) << "nothing runs before the first Resume";
    fiber.Resume();
    // Pushed between the two resumes, so the order 1, 2, 3 proves that Yield returned here and
    // that the body went on after it.
    steps.push_back(2);
    EXPECT_FALSE(fiber.Finished());
    fiber.Resume();
    EXPECT_TRUE(fiber.Finished());
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(bodyThread, std::this_thread::get_id());
    // A finished body cannot be resumed; the call throws instead of running it again.
    EXPECT_THROW(fiber.Resume(), std::logic_error);
}

TEST(Fiber, KnowsWhichFiberRuns)
{
    Fiber *inside = nullptr;
    Fiber fiber([&] { inside = Fiber::Current(); });
    // Null outside a fiber, both before the first Resume and after the body has ended.
    EXPECT_EQ(Fiber::Current(), nullptr);
    fiber.Resume();
    EXPECT_EQ(inside, &fiber);
    EXPECT_EQ(Fiber::Current(), nullptr);
    EXPECT_THROW(Fiber::Yield(), std::logic_error) << "only a fiber can yield";
}

TEST(Fiber, WhatTheBodyThrowsReachesItsResumer)
{
    Fiber fiber([] {
        Fiber::Yield();
        throw std::runtime_error("from the fiber");
    });
    // Gets as far as the Yield and returns normally; the throw comes out of the next Resume, and
    // the fiber then counts as finished.
    fiber.Resume();
    EXPECT_THROW(fiber.Resume(), std::runtime_error);
    EXPECT_TRUE(fiber.Finished());
}

TEST(Fiber, CarriesItsOwnIrqlAndDriverCallMark)
{
    // Both levels start at the opposite of what is expected, so a body that did not run cannot
    // pass.
    KIRQL seenAtStart = DISPATCH_LEVEL;
    KIRQL seenAfterYield = PASSIVE_LEVEL;
    standin::DriverCallMark markAfterYield;
    Fiber fiber([&] {
        seenAtStart = standin::CurrentIrql();
        // These three objects live on the fiber's stack across the Yield, so their effect is still
        // in force while the resumer runs.
        standin::ScopedIrql raised(DISPATCH_LEVEL);
        standin::DriverCall call("WorkerRoutine");
        standin::PlatformWait waiting;
        Fiber::Yield();
        seenAfterYield = standin::CurrentIrql();
        // The mark is read by exchanging it for an empty one, so it has to be put back straight
        // away.
        markAfterYield = standin::ExchangeDriverCallMark({});
        standin::ExchangeDriverCallMark(markAfterYield);
    });
    // The resumer gets a level and a routine of its own, different from the fiber's, so that a
    // leak in either direction shows.
    standin::ScopedIrql resumerLevel(APC_LEVEL);
    standin::DriverCall resumerCall("HwTimer");
    fiber.Resume();
    EXPECT_EQ(seenAtStart, PASSIVE_LEVEL) << "a fiber starts at its own level, not its resumer's";
    EXPECT_EQ(standin::CurrentIrql(), APC_LEVEL) << "the fiber's raised level stays with it";
    standin::DriverCallMark resumerMark = standin::ExchangeDriverCallMark({});
    standin::ExchangeDriverCallMark(resumerMark);
    EXPECT_STREQ(resumerMark.routine, "HwTimer");
    EXPECT_EQ(resumerMark.waits, 0) << "the fiber's wait is not the resumer's";

    // Lets the body finish, which fills in the values checked below.
    fiber.Resume();
    EXPECT_EQ(seenAfterYield, DISPATCH_LEVEL);
    EXPECT_STREQ(markAfterYield.routine, "WorkerRoutine");
    EXPECT_EQ(markAfterYield.waits, 1);
}

}  // namespace
}  // namespace bulkscsi::test
