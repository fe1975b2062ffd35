// A miniport routine that waits breaks the platform's rules: the port driver runs it at raised
// IRQL, and the kernel model reports the wait.
#include <gtest/gtest.h>

#include "platform/runtime/verifier.h"
#include "platform/kernel/session.h"
#include "platform/scsiport/port_driver.h"
#include "tests/support/fake_miniport.h"
#include "tests/support/test_srb.h"

namespace bulkscsi::test {
namespace {

TEST(CallbackWait, WaitInsideAMiniportRoutineIsReported)
{
    standin::VerifierRecorder verifier;
    standin::KernelSession kernel(standin::Timing::HandDriven);
    FakeMiniport miniport;
    standin::VirtualTimeScheduler clock;
    standin::PortDriver port(clock, standin::PortProfile::Nt());
    auto &adapter = port.AddAdapter(miniport.Registration());
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        ScsiPortNotification(RequestComplete, ext, srb);
        ScsiPortNotification(NextRequest, ext, nullptr);
        return TRUE;
    };
    TestSrb srb;
    adapter.StartIo(srb.get());
    EXPECT_TRUE(verifier.Saw(standin::Rule::WaitAtRaisedIrql));

    verifier.Clear();
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(verifier.Findings().empty()) << "the same wait at passive level is fine";
}

}  // namespace
}  // namespace bulkscsi::test
