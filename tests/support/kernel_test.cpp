/*
 * Ends the session before it reads the verifier, so that whatever ending it may report still fails
 * the test.
 */
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {

void KernelTest::TearDown()
{
    session_.End();
    for (const auto &finding : verifier_.Findings()) {
        ADD_FAILURE() << "driver verifier: " << finding.rule << ": " << finding.object;
    }
}

std::vector<standin::VerifierFinding> KernelTest::TakeFindings()
{
    auto findings = verifier_.Findings();
    verifier_.Clear();
    return findings;
}

}  // namespace bulkscsi::test
