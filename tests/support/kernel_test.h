// A test on the kernel model: a fresh kernel session, and every verifier finding that the test
// leaves behind as a test failure. The session ends in TearDown, before the derived fixture's
// members go; doubles that must be gone by then (they complete what they hold) belong in the
// test body, the driver state they write into in the fixture.
// Runs on: the test's thread, at PASSIVE_LEVEL, as the test's driving thread.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime/verifier.h"
#include "platform/kernel/session.h"

namespace bulkscsi::test {

class KernelTest : public ::testing::Test {
protected:
    explicit KernelTest(standin::Timing timing = standin::Timing::HandDriven) : session_(timing) {}

    void TearDown() override;

    // The findings so far, which then no longer count against the test.
    std::vector<standin::VerifierFinding> TakeFindings();

    standin::VerifierRecorder verifier_;
    standin::KernelSession session_;
};

}  // namespace bulkscsi::test
