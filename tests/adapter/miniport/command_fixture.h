// The miniport with the companion double behind it and a hand-driven work queue: a test sends
// a command, lets the worker carry it (the companion answering as the test says), and advances
// the port driver's clock to the poll.
// Runs on: the test's thread, for all of it: the routines and the poll at DISPATCH_LEVEL (as in
// miniport_fixture.h), the worker and the companion double's answer at PASSIVE_LEVEL.
#pragma once

#include "tests/support/companion_double.h"
#include "platform/kernel/model.h"
#include "platform/kernel/session.h"
#include "tests/adapter/miniport/miniport_fixture.h"

namespace bulkscsi::test {

inline ULONG Address(const void *pointer)
{
    return static_cast<ULONG>(reinterpret_cast<uintptr_t>(pointer));
}

class CommandTest : public MiniportTest {
protected:
    standin::KernelSession kernel{standin::Timing::HandDriven};
    bulkscsi::test::CompanionDouble stick;

    // Until a test says how, commands are completed without a change to the record: the SRB
    // buffers a record points to may be gone by the time TearDown runs the worker.
    CommandTest()
    {
        ext->UsbDeviceObject = stick.Device();
        stick.AnswerCommands(bulkscsi::test::LeaveRecord());
    }

    void TearDown() override
    {
        standin::RunWorkItems();  // commands a test left with the worker
        if (ext->BounceBuffer != nullptr) {
            ExFreePool(ext->BounceBuffer);
        }
        kernel.End();
        MiniportTest::TearDown();
    }

    void UseBounceBuffer()
    {
        ext->BounceBuffer = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(NonPagedPool, BOUNCE_BUFFER_SIZE, WDM_POOL_TAG));
        ASSERT_NE(ext->BounceBuffer, nullptr);
    }

    // The worker carries the outstanding command; the companion answers it with this routine.
    void RunWorkerWith(bulkscsi::test::CommandRun answer)
    {
        stick.AnswerCommands(std::move(answer));
        ASSERT_EQ(standin::RunWorkItems(), 1u);
    }

    void RunWorker(UCHAR deviceStatus) { RunWorkerWith(bulkscsi::test::WriteStatus(deviceStatus)); }

    // The worker carries the command and the poll completes it.
    void FinishCommand(UCHAR deviceStatus)
    {
        RunWorker(deviceStatus);
        port.Advance(2000);
        ASSERT_FALSE(ext->CommandBusy);
    }
};

}  // namespace bulkscsi::test
