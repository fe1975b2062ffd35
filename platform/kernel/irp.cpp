// I/O requests: built with their stack locations, passed down one location per driver, and
// freed by the I/O manager once completed (the sender never frees one). An IRP completed while
// its dispatch routine still runs is freed when that routine returns, so that the model can
// still check how the routine answered.
// Runs on: the builder's and sender's thread or fiber, at PASSIVE_LEVEL (IoCallDriver up to
// DISPATCH_LEVEL); IoCompleteRequest and the completion routines it runs on the completing thread
// (a dispatch routine's, or the bus's completion thread: docs/time.md), at its IRQL.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "platform/kernel/host_driver.h"
#include "platform/runtime/driver_call.h"
#include "scsitext/hex.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

struct Request {
    IRP irp{};
    std::vector<IO_STACK_LOCATION> stack;
    UCHAR majorFunction = 0;
    ULONG ioControlCode = 0;
    PDEVICE_OBJECT target = nullptr;
    int dispatching = 0;         // dispatch routines running for it
    bool completed = false;      // IofCompleteRequest has taken it
    bool notified = false;       // the sender's status block and event are written
    // Each location's pending mark as completion left it, and the locations whose dispatch
    // routine returned STATUS_PENDING unmarked while a driver below still held the request: a
    // completion routine may yet mark them, as drivers that return the status from below do.
    std::map<const IO_STACK_LOCATION *, bool> leftMarked;
    std::set<const IO_STACK_LOCATION *> owedMark;
};

struct Irps {
    std::mutex mutex;
    std::map<PIRP, std::unique_ptr<Request>> live;
    std::set<PIRP> retired;  // completed and freed, not built again since
    bool failNextBuild = false;
};

Irps &TheIrps()
{
    static Irps irps;
    return irps;
}

std::string DescribeRequest(const Request &request)
{
    return "IRP " + DescribeAddress(&request.irp) + " (major function " +
           scsitext::Hex(request.majorFunction, 2) + ", control code " + scsitext::Hex(request.ioControlCode, 6) +
           ", to device " + DescribeAddress(request.target) + ")";
}

// Frees the request once it is completed, its sender told, and no dispatch routine runs.
void ReleaseIfDone(Irps &irps, PIRP irp)
{
    auto found = irps.live.find(irp);
    if (found->second->notified && found->second->dispatching == 0) {
        irps.live.erase(found);
        irps.retired.insert(irp);
    }
}

bool HasBeenSent(const IRP &irp) { return irp.CurrentLocation <= irp.StackCount; }

bool RoutineWanted(UCHAR control, NTSTATUS status, BOOLEAN cancelled)
{
    if (cancelled) {
        return (control & SL_INVOKE_ON_CANCEL) != 0;
    }
    return (control & (NT_SUCCESS(status) ? SL_INVOKE_ON_SUCCESS : SL_INVOKE_ON_ERROR)) != 0;
}

// Gives the request back up its stack, one driver at a time, as the I/O manager does: each
// location's completion routine runs for the driver above it, and a pending mark with no routine
// to see it passes up. False when a routine took the request back to finish it later. The
// request's fields change under the lock, which is let go only while a routine runs.
bool CompleteUpwards(Irps &irps, Request &request, PIRP irp)
{
    std::unique_lock<std::mutex> lock(irps.mutex);
    while (HasBeenSent(*irp)) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        bool marked = (location->Control & SL_PENDING_RETURNED) != 0;
        request.leftMarked[location] = marked;
        bool owed = request.owedMark.erase(location) != 0 && !marked;
        irp->PendingReturned = marked;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        bool wanted = routine != nullptr &&
                      RoutineWanted(location->Control, irp->IoStatus.Status, irp->Cancel);
        IoSkipCurrentIrpStackLocation(irp);
        bool atTop = !HasBeenSent(*irp);
        if (!wanted && marked && !atTop) {
            IoMarkIrpPending(irp);
        }
        if (!owed && !wanted) {
            continue;
        }
        std::string described = owed ? DescribeRequest(request) : "";
        lock.unlock();
        if (owed) {
            Verifier::Report(Rule::PendingWithoutMark, described);
        }
        if (wanted) {
            PDEVICE_OBJECT above = atTop ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            if (routine(above, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
                return false;
            }
        }
        lock.lock();
    }
    return true;
}

// Whether a dispatch routine that returned STATUS_PENDING left its location unmarked: as
// completion left it, or now if no driver below holds the request any more. Otherwise the
// verdict waits for completion to pass the location.
bool UnmarkedPending(Request &request, const IRP &irp, const IO_STACK_LOCATION *location)
{
    auto left = request.leftMarked.find(location);
    if (left != request.leftMarked.end()) {
        return !left->second;
    }
    if ((location->Control & SL_PENDING_RETURNED) != 0) {
        return false;
    }
    if (irp.Tail.Overlay.CurrentStackLocation < location) {
        request.owedMark.insert(location);
        return false;
    }
    return true;
}

// Where an unloaded driver's object was, as the call into it finds it: memory no access reaches.
const DRIVER_OBJECT *FreedDriverObject()
{
    static void *page = ::mmap(nullptr, sizeof(DRIVER_OBJECT), PROT_NONE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : static_cast<const DRIVER_OBJECT *>(page);
}

}  // namespace

void detail::ReportCallIntoUnloadedDriver(PDEVICE_OBJECT device, UCHAR majorFunction)
{
    Verifier::Report(Rule::CallIntoUnloadedDriver,
                     "device " + DescribeAddress(device) + " of driver " +
                         DescribeAddress(device->DriverObject) + " (major function " +
                         scsitext::Hex(majorFunction, 2) + ")");
    const DRIVER_OBJECT *freed = FreedDriverObject();
    if (DriverFaultsContained() && freed != nullptr && majorFunction <= IRP_MJ_MAXIMUM_FUNCTION) {
        // The target's access violation: the dispatch routine is read from the freed object.
        PDRIVER_DISPATCH volatile routine = freed->MajorFunction[majorFunction];
        (void)routine;
    }
}

void FailNextIrpBuild()
{
    Irps &irps = TheIrps();
    std::lock_guard<std::mutex> lock(irps.mutex);
    irps.failNextBuild = true;
}

std::size_t OutstandingIrps()
{
    Irps &irps = TheIrps();
    std::lock_guard<std::mutex> lock(irps.mutex);
    std::size_t count = 0;
    for (const auto &[irp, request] : irps.live) {
        count += request->completed ? 0 : 1;
    }
    return count;
}

namespace detail {

void EndIrps(Leftovers leftovers)
{
    Irps &irps = TheIrps();
    std::vector<std::string> neverCompleted;
    {
        std::lock_guard<std::mutex> lock(irps.mutex);
        for (const auto &[irp, request] : irps.live) {
            if (!request->completed) {
                neverCompleted.push_back(DescribeRequest(*request));
            }
        }
        irps.live.clear();
        irps.retired.clear();
        irps.failNextBuild = false;
    }
    ReportLeftovers(leftovers, Rule::IrpNeverCompleted, neverCompleted);
}

}  // namespace detail
}  // namespace standin

using namespace standin;

namespace standin::detail {

PIRP BuildRequest(const RequestShape &shape)
{
    Irps &irps = TheIrps();
    std::lock_guard<std::mutex> lock(irps.mutex);
    if (std::exchange(irps.failNextBuild, false) || shape.target == nullptr) {
        return nullptr;
    }
    auto request = std::make_unique<Request>();
    CHAR stackCount = shape.target->StackSize < 1 ? 1 : shape.target->StackSize;
    request->stack.resize(static_cast<std::size_t>(stackCount));
    request->majorFunction = shape.majorFunction;
    request->ioControlCode = shape.ioControlCode;
    request->target = shape.target;

    IRP &irp = request->irp;
    irp.Type = IO_TYPE_IRP;
    irp.Size = static_cast<USHORT>(sizeof(IRP) + stackCount * sizeof(IO_STACK_LOCATION));
    irp.RequestorMode = KernelMode;
    irp.StackCount = stackCount;
    // Past the last location, as the I/O manager leaves it: the sender fills the next one.
    irp.CurrentLocation = static_cast<CHAR>(stackCount + 1);
    irp.Tail.Overlay.CurrentStackLocation = request->stack.data() + stackCount;
    irp.UserIosb = shape.ioStatus;
    irp.UserEvent = shape.event;
    irp.IoStatus.Status = shape.initialStatus;
    PIO_STACK_LOCATION first = IoGetNextIrpStackLocation(&irp);
    first->MajorFunction = shape.majorFunction;
    first->MinorFunction = shape.minorFunction;

    irps.retired.erase(&irp);
    irps.live.emplace(&irp, std::move(request));
    return &irp;
}

}  // namespace standin::detail

// The driver sends no buffers with its requests (its one pointer travels in Argument1), so
// the model copies none: any buffers pass through as they would for METHOD_NEITHER.
extern "C" PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                    PVOID InputBuffer, ULONG InputBufferLength,
                                                    PVOID OutputBuffer, ULONG OutputBufferLength,
                                                    BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                    PIO_STATUS_BLOCK IoStatusBlock)
{
    detail::RequestShape shape;
    shape.target = DeviceObject;
    shape.majorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    shape.ioControlCode = IoControlCode;
    shape.event = Event;
    shape.ioStatus = IoStatusBlock;
    PIRP irp = detail::BuildRequest(shape);
    if (irp != nullptr) {
        irp->UserBuffer = OutputBuffer;
        PIO_STACK_LOCATION first = IoGetNextIrpStackLocation(irp);
        first->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
        first->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
        first->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
        first->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    }
    return irp;
}

extern "C" NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irps &irps = TheIrps();
    std::unique_lock<std::mutex> lock(irps.mutex);
    auto found = irps.live.find(Irp);
    if (found == irps.live.end() || found->second->completed) {
        lock.unlock();
        Verifier::Report(Rule::IrpSentNotOutstanding, "IRP " + DescribeAddress(Irp));
        return STATUS_INVALID_PARAMETER;
    }
    Request &request = *found->second;
    if (Irp->CurrentLocation <= 1) {
        lock.unlock();
        Verifier::Report(Rule::IrpSentPastLastStackLocation, DescribeRequest(request));
        return STATUS_INVALID_PARAMETER;
    }
    if (detail::IsDriverUnloaded(DeviceObject)) {
        lock.unlock();
        detail::ReportCallIntoUnloadedDriver(DeviceObject, IoGetNextIrpStackLocation(Irp)->MajorFunction);
        return CompleteRequest(Irp, STATUS_NO_SUCH_DEVICE);
    }
    if (!detail::IsDevice(DeviceObject) && !detail::IsDeletePending(DeviceObject)) {
        lock.unlock();
        Verifier::Report(Rule::IrpSentToUnknownDevice, DescribeRequest(request));
        return CompleteRequest(Irp, STATUS_NO_SUCH_DEVICE);
    }
    --Irp->CurrentLocation;
    PIO_STACK_LOCATION location = --Irp->Tail.Overlay.CurrentStackLocation;
    location->DeviceObject = DeviceObject;
    ++request.dispatching;
    lock.unlock();

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    {
        DriverCall call("a dispatch routine");
        status = detail::DispatchRoutine(DeviceObject, location->MajorFunction)(DeviceObject, Irp);
    }

    lock.lock();
    --request.dispatching;
    bool unmarkedPending = status == STATUS_PENDING && UnmarkedPending(request, *Irp, location);
    std::string described = unmarkedPending ? DescribeRequest(request) : std::string();
    ReleaseIfDone(irps, Irp);
    lock.unlock();
    if (unmarkedPending) {
        Verifier::Report(Rule::PendingWithoutMark, described);
    }
    return status;
}

extern "C" VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    Irps &irps = TheIrps();
    std::unique_lock<std::mutex> lock(irps.mutex);
    auto found = irps.live.find(Irp);
    if (found == irps.live.end() || found->second->completed) {
        bool twice = found != irps.live.end() || irps.retired.count(Irp) != 0;
        lock.unlock();
        Verifier::Report(twice ? Rule::IrpCompletedTwice : Rule::IrpCompletedNeverBuilt,
                         "IRP " + DescribeAddress(Irp));
        return;
    }
    Request &request = *found->second;
    std::string described = Irp->IoStatus.Status == STATUS_PENDING ? DescribeRequest(request) : "";
    lock.unlock();
    if (!described.empty()) {
        Verifier::Report(Rule::IrpCompletedWithPending, described);
    }
    if (!CompleteUpwards(irps, request, Irp)) {
        return;
    }

    lock.lock();
    request.completed = true;
    IO_STATUS_BLOCK status = Irp->IoStatus;
    PIO_STATUS_BLOCK senderStatus = Irp->UserIosb;
    PKEVENT senderEvent = Irp->UserEvent;
    lock.unlock();

    // The sender may return, and its stack with the status block and event go, as soon as
    // the event is set: nothing of theirs is touched after that.
    if (senderStatus != nullptr) {
        *senderStatus = status;
    }
    if (senderEvent != nullptr) {
        KeSetEvent(senderEvent, PriorityBoost, FALSE);
    }

    lock.lock();
    request.notified = true;
    ReleaseIfDone(irps, Irp);
}
