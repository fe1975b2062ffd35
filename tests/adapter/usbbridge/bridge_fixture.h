// The companion side of the driver on the kernel model: an adapter state in system memory, as
// the port driver would give it, and companion doubles that each test sets up in its body.
// Runs on: the test's thread at PASSIVE_LEVEL; the adapter's work item there too in hand-driven
// time (the default), or on a system worker thread in real time, at PASSIVE_LEVEL.
#pragma once

#include <cstddef>
#include <string>

#include "tests/support/companion_double.h"
#include "platform/runtime/system_memory.h"
#include "platform/kernel/model.h"
#include "tests/support/kernel_test.h"
#include "adapter/usbbridge/usbbridge.h"

namespace bulkscsi::test {

using device::DiskSettings;

class BridgeTest : public KernelTest {
protected:
    explicit BridgeTest(standin::Timing timing = standin::Timing::HandDriven) : KernelTest(timing) {}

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

    // One command through the worker, waited for (in real time, on a worker thread); its
    // device status code.
    UCHAR RunCommand()
    {
        adapter->Command = USB_COMMAND_BLOCK{};
        QueueCommand();
        standin::WaitUntilWorkIdle();
        EXPECT_NE(AtapiReadFlags(&adapter->Command) & CMD_FLAG_DONE, 0u);
        return static_cast<UCHAR>(adapter->Command.Status);
    }

    // The companion's removal as the plug-and-play manager makes it: the companion disables
    // its interface, then the stack is told.
    static void RemoveCompanion(const CompanionDouble &companion, UCHAR minorFunction)
    {
        std::u16string name = companion.InterfaceName();
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, name.c_str());
        IoSetDeviceInterfaceState(&link, FALSE);
        standin::SendPnpRequest(companion.Device(), minorFunction);
    }

    static std::size_t Commands(const CompanionDouble &companion)
    {
        std::size_t count = 0;
        for (const auto &request : companion.Requests()) {
            count += request.ioControlCode == IOCTL_BULK_SEND_COMMAND ? 1 : 0;
        }
        return count;
    }

    standin::SystemBuffer adapterMemory{sizeof(ADAPTER_EXTENSION)};
    ADAPTER_EXTENSION *adapter = adapterMemory.as<ADAPTER_EXTENSION>();
};

}  // namespace bulkscsi::test
