#include "platform/usb/usb_bus.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "platform/kernel/host_driver.h"
#include "platform/kernel/model.h"
#include "platform/runtime/verifier.h"

namespace standin::usb {
namespace {

// The device extension holds a single pointer, which Plug fills in.
UsbBus *BusOf(PDEVICE_OBJECT device) { return *static_cast<UsbBus **>(device->DeviceExtension); }

// The request's status for each way a URB ends.
NTSTATUS NtStatusOf(USBD_STATUS status)
{
    switch (status) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_TIMEOUT: return STATUS_IO_TIMEOUT;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION: return STATUS_INVALID_PARAMETER;
    // A stall, a transaction error and a halted endpoint all end here; the URB's own status tells
    // them apart.
    default: return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

std::string DescribeUrb(PIRP irp, PURB urb)
{
    char function[24];
    std::snprintf(function, sizeof function, " (function 0x%04X)", urb->UrbHeader.Function);
    return "URB " + DescribeAddress(urb) + function + " in IRP " + DescribeAddress(irp);
}

UsbBus::UsbBus(CompletionScheduler &scheduler, BusSpeed speed, Duration controllerLatency)
    : scheduler_(scheduler), speed_(speed), schedule_(TimingOf(speed, controllerLatency))
{
    PDRIVER_OBJECT driver = driver_.get();
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
}

UsbBus::~UsbBus()
{
    // Held transfers end while the members still exist. A scheduled completion that starts after
    // the flag is cleared finds it false and does not touch the bus.
    Unplug();
    *alive_ = false;
    if (pdo_ != nullptr) {
        IoDeleteDevice(pdo_);
    }
}

void UsbBus::SetObserver(TransferObserver observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

PDEVICE_OBJECT UsbBus::Plug(UsbFunction &device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_ != nullptr) {
        throw std::runtime_error("a USB device is plugged into the port already; unplug it first");
    }
    // HubRequest talks through device_, so it is set before enumeration and cleared again on
    // failure, which leaves the port free for another Plug.
    device_ = &device;
    gone_ = false;
    try {
        Enumerate();
    } catch (...) {
        device_ = nullptr;
        throw;
    }
    if (!NT_SUCCESS(IoCreateDevice(driver_.get(), sizeof(UsbBus *), nullptr, FILE_DEVICE_UNKNOWN,
                                   0, FALSE, &pdo_))) {
        device_ = nullptr;
        throw std::runtime_error("the USB bus model cannot create the device's PDO; undo the "
                                 "failure injected into the kernel model");
    }
    *static_cast<UsbBus **>(pdo_->DeviceExtension) = this;
    // A driver clears this flag itself for a device created outside DriverEntry. The extension is
    // filled first, so the dispatch routines can find the bus.
    pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
    return pdo_;
}

void UsbBus::Unplug()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A device found gone by a transfer is gone already, but what it held still ends here.
        if (device_ == nullptr) {
            return;
        }
        // Set under the lock, so a later Submit sees it and does not reach the device. The lock is
        // let go before EndHeld, which takes it itself.
        gone_ = true;
        pipes_.clear();
    }
    EndHeld(std::nullopt, USBD_STATUS_DEVICE_GONE);
}

NTSTATUS NTAPI UsbBus::DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp)
{
    return BusOf(device)->Submit(irp);
}

// The PDO agrees to every plug-and-play step; what it does not know keeps its status.
NTSTATUS NTAPI UsbBus::DispatchPnp(PDEVICE_OBJECT, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        return CompleteRequest(irp, STATUS_SUCCESS);
    default: {
        NTSTATUS status = irp->IoStatus.Status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
}

NTSTATUS NTAPI UsbBus::DispatchPower(PDEVICE_OBJECT, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS UsbBus::Submit(PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    auto urb = static_cast<PURB>(location->Parameters.Others.Argument1);
    if (urb == nullptr) {
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (RefuseReuse(irp, urb)) {
        return STATUS_INVALID_PARAMETER;
    }
    Transfer transfer;
    transfer.irp = irp;
    transfer.urb = urb;
    transfer.sender = std::this_thread::get_id();
    transfer.senderSignals = standin::SignalsSeenOnThisThread();
    transfer.event.id = nextId_++;
    transfer.event.address = kDeviceAddress;
    Outcome outcome = gone_ ? Outcome{USBD_STATUS_DEVICE_GONE} : Run(transfer);
    if (!findings_.empty()) {
        std::vector<VerifierFinding> findings = std::exchange(findings_, {});
        lock.unlock();
        for (VerifierFinding &finding : findings) {
            Verifier::Report(finding.rule, std::move(finding.object));
        }
        lock.lock();
    }
    if (outcome.aborts) {
        // What the pipe held ends before the abort request itself does.
        lock.unlock();
        EndHeld(outcome.aborts, USBD_STATUS_CANCELED);
        lock.lock();
    }
    return Finish(std::move(transfer), outcome, lock);
}

// A request still with the bus cannot be given to it again: the second submission is refused
// (an IRP sent twice is left as the first submission holds it).
bool UsbBus::RefuseReuse(PIRP irp, PURB urb)
{
    bool irpHeld = false;
    bool urbHeld = false;
    for (const auto &[id, transfer] : held_) {
        irpHeld = irpHeld || transfer.irp == irp;
        urbHeld = urbHeld || transfer.urb == urb;
    }
    if (!irpHeld && !urbHeld) {
        return false;
    }
    std::string described = DescribeUrb(irp, urb);
    mutex_.unlock();
    Verifier::Report(irpHeld ? Rule::IrpResubmittedToBus : Rule::UrbResubmitted, described);
    if (!irpHeld) {
        CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    }
    mutex_.lock();
    return true;
}

NTSTATUS UsbBus::Finish(Transfer transfer, const Outcome &outcome,
                        std::unique_lock<std::mutex> &lock)
{
    PIRP irp = transfer.irp;
    Time now = Now();
    if (transfer.onBus) {
        Notify(transfer.event, now);
    }
    Time due = now;
    if (outcome.waited) {
        due = now + *outcome.waited;
    } else if (outcome.packets != 0) {
        due = schedule_.Book(now, outcome.packets);
    }
    if (outcome.behind != 0) {
        due = held_.at(outcome.behind).due;  // it ends when the one it waits behind does
    }
    transfer.due = due;
    // A scheduler that defers completes even an instant transfer, so that whoever stands
    // between it and the bus (the simulator's gate) can hold it.
    bool waits = outcome.parked || outcome.behind != 0;
    bool later = waits || scheduler_.Defers();
    if (!later) {
        lock.unlock();
        NTSTATUS status = NtStatusOf(outcome.status);
        Complete(transfer, outcome.status);
        return status;
    }
    std::uint64_t id = transfer.event.id;
    transfer.parked = outcome.parked;
    transfer.behind = outcome.behind;
    held_.emplace(id, std::move(transfer));
    IoMarkIrpPending(irp);
    if (waits) {
        return STATUS_PENDING;
    }
    lock.unlock();
    scheduler_.Schedule(due - now, [this, id, status = outcome.status, alive = alive_] {
        if (*alive) {
            CompleteHeld(id, status);
        }
    });
    return STATUS_PENDING;
}

void UsbBus::Complete(Transfer &transfer, USBD_STATUS status)
{
    transfer.urb->UrbHeader.Status = status;
    if (transfer.onBus) {
        TransferEvent completed = std::move(transfer.event);
        completed.stage = TransferEvent::Stage::Completed;
        completed.length = transfer.done;
        completed.data = completed.In() && transfer.buffer != nullptr
                             ? std::span<const std::uint8_t>(transfer.buffer, transfer.done)
                             : std::span<const std::uint8_t>();
        completed.status = status;
        std::lock_guard<std::mutex> lock(mutex_);
        Notify(completed, transfer.due);
    }
    CompleteRequest(transfer.irp, NtStatusOf(status));
}

void UsbBus::CompleteHeld(std::uint64_t id, USBD_STATUS status)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = held_.find(id);
    if (found == held_.end()) {
        return;
    }
    Transfer transfer = std::move(found->second);
    held_.erase(found);
    lock.unlock();
    EndQueuedBehind(id);
    Complete(transfer, status);
}

// Takes out of the held transfers each one `ends` picks (which may set its end time), then
// completes them with `status` once the lock is let go: completion runs the sender's routine.
void UsbBus::EndHeldWhere(const std::function<bool(Transfer &)> &ends, USBD_STATUS status)
{
    std::vector<Transfer> ending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = held_.begin(); it != held_.end();) {
            if (ends(it->second)) {
                ending.push_back(std::move(it->second));
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Transfer &transfer : ending) {
        Complete(transfer, status);
    }
}

// The host controller driver's part as a pipe halts: what was queued behind the transfer that
// halted it ends without reaching the device, by the time its sender learns of the failure.
void UsbBus::EndQueuedBehind(std::uint64_t id)
{
    EndHeldWhere([id](Transfer &held) { return held.behind == id; }, USBD_STATUS_ENDPOINT_HALTED);
}

// What the device already carried out completes as it was, at its time; only what it NAKed, and
// what waits in the pipe's queue, is ended by an abort.
void UsbBus::EndHeld(std::optional<USBD_PIPE_HANDLE> parkedOn, USBD_STATUS status)
{
    EndHeldWhere(
        [&](Transfer &held) {
            bool waiting = held.parked || held.behind != 0;
            if (parkedOn && !(waiting && held.pipe == *parkedOn)) {
                return false;
            }
            held.due = Now();  // it ends now, not when its packets would have
            return true;
        },
        status);
}

// A completion delivered at once carries the time its packets end on the bus; what the host
// submits after it cannot come earlier.
void UsbBus::Notify(TransferEvent &event, Time at)
{
    // If a completion was stamped 157, a submission at 100 is stamped 157 too. HubRequest, Finish
    // and Complete call this with mutex_ held, so the observer must not call anything that takes
    // it.
    lastEvent_ = std::max(lastEvent_, at);
    event.at = lastEvent_;
    if (observer_) {
        observer_(event);
    }
}

}  // namespace standin::usb
