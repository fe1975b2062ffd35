// The I/O manager's work items: a system work item that also holds the device it was allocated
// for, so that the device's memory stays until the routine has run even if its driver deletes
// it meanwhile. The item lives in pool under the kernel's own tag, so one never freed is found
// as leaked pool when the session ends; it runs on the system worker threads like any other.
// Runs on: IoQueueWorkItem on the caller's thread, up to DISPATCH_LEVEL; the routine where
// work_queue.cpp runs system work items, at PASSIVE_LEVEL.
#include <mutex>
#include <new>
#include <set>

#include "platform/runtime/verifier.h"
#include "platform/kernel/internal.h"

struct _IO_WORKITEM {
    WORK_QUEUE_ITEM item;
    PDEVICE_OBJECT device;
    PIO_WORKITEM_ROUTINE routine;
    PVOID context;
    bool queued;
};

namespace standin {
namespace {

struct IoWorkItems {
    std::mutex mutex;
    std::set<PIO_WORKITEM> live;
};

IoWorkItems &TheItems()
{
    static IoWorkItems items;
    return items;
}

std::string DescribeItem(const void *item) { return "I/O work item " + DescribeAddress(item); }

// The device is held from the queueing until the routine has returned.
VOID NTAPI RunIoWorkItem(PVOID parameter)
{
    auto *item = static_cast<PIO_WORKITEM>(parameter);
    PDEVICE_OBJECT device = item->device;
    {
        std::lock_guard<std::mutex> lock(TheItems().mutex);
        item->queued = false;
    }
    item->routine(device, item->context);  // which may free the item
    detail::DereferenceDevice(device);
}

}  // namespace

void detail::ResetIoWorkItems()
{
    std::lock_guard<std::mutex> lock(TheItems().mutex);
    TheItems().live.clear();
}

}  // namespace standin

using namespace standin;

extern "C" PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    if (!detail::IsDevice(DeviceObject)) {
        Verifier::Report(Rule::IoWorkItemOfUnknownDevice, "device " + DescribeAddress(DeviceObject));
        return nullptr;
    }
    void *memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(_IO_WORKITEM), kIoWorkItemTag);
    if (memory == nullptr) {
        return nullptr;
    }
    auto *item = new (memory) _IO_WORKITEM{};
    item->device = DeviceObject;
    std::lock_guard<std::mutex> lock(TheItems().mutex);
    TheItems().live.insert(item);
    return item;
}

extern "C" VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                      WORK_QUEUE_TYPE QueueType, PVOID Context)
{
    {
        std::lock_guard<std::mutex> lock(TheItems().mutex);
        if (TheItems().live.count(IoWorkItem) == 0) {
            Verifier::Report(Rule::IoWorkItemFreeOfUnknown, DescribeItem(IoWorkItem));
            return;
        }
        if (!IoWorkItem->queued) {
            if (!detail::ReferenceDevice(IoWorkItem->device)) {
                Verifier::Report(Rule::IoWorkItemOfUnknownDevice,
                                 "device " + DescribeAddress(IoWorkItem->device));
                return;
            }
            IoWorkItem->routine = WorkerRoutine;
            IoWorkItem->context = Context;
            IoWorkItem->item.WorkerRoutine = RunIoWorkItem;
            IoWorkItem->item.Parameter = IoWorkItem;
        }
        IoWorkItem->queued = true;
    }
    // An item still queued is refused there, as queued twice.
    ExQueueWorkItem(&IoWorkItem->item, QueueType);
}

extern "C" VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    {
        std::lock_guard<std::mutex> lock(TheItems().mutex);
        auto found = TheItems().live.find(IoWorkItem);
        if (found == TheItems().live.end()) {
            Verifier::Report(Rule::IoWorkItemFreeOfUnknown, DescribeItem(IoWorkItem));
            return;
        }
        if (IoWorkItem->queued) {
            Verifier::Report(Rule::IoWorkItemFreedWhileQueued, DescribeItem(IoWorkItem));
            return;
        }
        TheItems().live.erase(found);
    }
    IoWorkItem->~_IO_WORKITEM();
    ExFreePool(IoWorkItem);
}
