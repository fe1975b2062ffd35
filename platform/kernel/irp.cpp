// I/O requests: built with their stack locations, passed down one location per driver, and
// freed by the I/O manager once completed (the sender never frees one). An IRP completed while
// its dispatch routine still runs is freed when that routine returns, so that the model can
// still check how the routine answered.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/host/hex.h"
#include "platform/host/verifier.h"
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
    bool markedPending = false;  // its stack location said so when it was completed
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
           Hex(request.majorFunction, 2) + ", control code " + Hex(request.ioControlCode, 6) +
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

// Fills the stack location that the first driver down the stack sees.
void DescribeToFirstDriver(IO_STACK_LOCATION &location, UCHAR majorFunction,
                           ULONG ioControlCode, PVOID inputBuffer, ULONG inputLength,
                           ULONG outputLength)
{
    location.MajorFunction = majorFunction;
    location.Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    location.Parameters.DeviceIoControl.InputBufferLength = inputLength;
    location.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    location.Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
}

}  // namespace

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

// The driver sends no buffers with its requests (its one pointer travels in Argument1), so
// the model copies none: any buffers pass through as they would for METHOD_NEITHER.
extern "C" PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                    PVOID InputBuffer, ULONG InputBufferLength,
                                                    PVOID OutputBuffer, ULONG OutputBufferLength,
                                                    BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                    PIO_STATUS_BLOCK IoStatusBlock)
{
    Irps &irps = TheIrps();
    std::lock_guard<std::mutex> lock(irps.mutex);
    if (std::exchange(irps.failNextBuild, false) || DeviceObject == nullptr) {
        return nullptr;
    }
    auto request = std::make_unique<Request>();
    CHAR stackCount = DeviceObject->StackSize < 1 ? 1 : DeviceObject->StackSize;
    request->stack.resize(static_cast<std::size_t>(stackCount));
    request->majorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    request->ioControlCode = IoControlCode;
    request->target = DeviceObject;

    IRP &irp = request->irp;
    irp.Type = IO_TYPE_IRP;
    irp.Size = static_cast<USHORT>(sizeof(IRP) + stackCount * sizeof(IO_STACK_LOCATION));
    irp.RequestorMode = KernelMode;
    irp.StackCount = stackCount;
    // Past the last location, as the I/O manager leaves it: the sender fills the next one.
    irp.CurrentLocation = static_cast<CHAR>(stackCount + 1);
    irp.Tail.Overlay.CurrentStackLocation = request->stack.data() + stackCount;
    irp.UserIosb = IoStatusBlock;
    irp.UserEvent = Event;
    irp.UserBuffer = OutputBuffer;
    DescribeToFirstDriver(*IoGetNextIrpStackLocation(&irp), request->majorFunction, IoControlCode,
                          InputBuffer, InputBufferLength, OutputBufferLength);

    irps.retired.erase(&irp);
    irps.live.emplace(&irp, std::move(request));
    return &irp;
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
    if (!detail::IsDevice(DeviceObject)) {
        lock.unlock();
        Verifier::Report(Rule::IrpSentToUnknownDevice, DescribeRequest(request));
        Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    --Irp->CurrentLocation;
    PIO_STACK_LOCATION location = --Irp->Tail.Overlay.CurrentStackLocation;
    location->DeviceObject = DeviceObject;
    ++request.dispatching;
    lock.unlock();

    NTSTATUS status = detail::DispatchRoutine(DeviceObject, location->MajorFunction)(DeviceObject, Irp);

    lock.lock();
    --request.dispatching;
    bool marked = request.completed ? request.markedPending
                                    : (location->Control & SL_PENDING_RETURNED) != 0;
    bool unmarkedPending = status == STATUS_PENDING && !marked;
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
    request.completed = true;
    request.markedPending =
        HasBeenSent(*Irp) && (IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED);
    Irp->PendingReturned = request.markedPending;
    IO_STATUS_BLOCK status = Irp->IoStatus;
    PIO_STATUS_BLOCK senderStatus = Irp->UserIosb;
    PKEVENT senderEvent = Irp->UserEvent;
    std::string described = status.Status == STATUS_PENDING ? DescribeRequest(request) : "";
    lock.unlock();

    if (status.Status == STATUS_PENDING) {
        Verifier::Report(Rule::IrpCompletedWithPending, described);
    }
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
