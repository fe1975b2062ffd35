// The companion side of the driver on the kernel model: an adapter state in system memory, as
// the port driver would give it, and companion doubles that each test sets up in its body.
#pragma once

#include "tests/support/companion_double.h"
#include "platform/runtime/system_memory.h"
#include "platform/kernel/model.h"
#include "tests/support/kernel_test.h"
#include "adapter/usbbridge/usbbridge.h"

namespace bulkscsi::test {

using bulkscsi::test::CommandRun;
using bulkscsi::test::Completion;
using device::DiskSettings;
using bulkscsi::test::Finish;
using bulkscsi::test::InterfaceRegistration;
using bulkscsi::test::LeaveRecord;
using bulkscsi::test::ReceivedRequest;
using bulkscsi::test::CompanionDouble;
using bulkscsi::test::WriteData;
using bulkscsi::test::WriteStatus;

class BridgeTest : public KernelTest {
protected:
    explicit BridgeTest(standin::WorkMode mode = standin::WorkMode::Manual) : KernelTest(mode) {}

    // The adapter as its find routine leaves it, serving the device; without a file object
    // (a test that opens none) nothing watches for the device's removal.
    void Serve(PDEVICE_OBJECT device, PFILE_OBJECT file = nullptr)
    {
        adapter->UsbDeviceObject = device;
        adapter->UsbFileObject = file;
        UsbWatchForRemoval(adapter);
    }

    // What translation does for a command: one work context from pool, queued.
    void QueueCommand()
    {
        auto *context = static_cast<PUSB_WORK_CONTEXT>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_WORK_CONTEXT), WDM_POOL_TAG));
        ASSERT_NE(context, nullptr);
        context->Adapter = adapter;
        ExInitializeWorkItem(&context->WorkItem, UsbTask, context);
        ExQueueWorkItem(&context->WorkItem, DelayedWorkQueue);
    }

    standin::SystemBuffer adapterMemory{sizeof(ADAPTER_EXTENSION)};
    ADAPTER_EXTENSION *adapter = adapterMemory.as<ADAPTER_EXTENSION>();
};

}  // namespace bulkscsi::test
