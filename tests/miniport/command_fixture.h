// The miniport with a companion double behind it and a hand-driven work queue: a test sends a
// command, lets the worker carry it (the double answering as the test says), and advances the
// port driver's clock to the poll.
#pragma once

#include <functional>

#include "platform/kernel/model.h"
#include "platform/kernel/session.h"
#include "tests/miniport/miniport_fixture.h"
#include "tests/support/companion_double.h"

namespace bulkscsi::test {

inline ULONG Address(const void *pointer)
{
    return static_cast<ULONG>(reinterpret_cast<uintptr_t>(pointer));
}

class CommandTest : public MiniportTest {
protected:
    standin::KernelSession kernel{standin::WorkMode::Manual};
    CompanionDouble companion;

    CommandTest() { ext->UsbDeviceObject = companion.Device(); }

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

    // The worker carries the outstanding command; the double answers it with this routine.
    void RunWorkerWith(std::function<void(USB_COMMAND_BLOCK &)> answer)
    {
        companion.AnswerCommands(std::move(answer));
        ASSERT_EQ(standin::RunWorkItems(), 1u);
    }

    void RunWorker(UCHAR deviceStatus)
    {
        RunWorkerWith([deviceStatus](USB_COMMAND_BLOCK &record) { record.Status = deviceStatus; });
    }

    // The worker carries the command and the poll completes it.
    void FinishCommand(UCHAR deviceStatus)
    {
        RunWorker(deviceStatus);
        port.Advance(2000);
        ASSERT_FALSE(ext->CommandBusy);
    }
};

}  // namespace bulkscsi::test
