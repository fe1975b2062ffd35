/*
 * Plays the companion driver for the kernel model: it creates a device, answers the internal
 * device-control requests sent to it, and completes them through a scheduler. A request goes from
 * the static dispatch routine to Dispatch, which shows it to the script, holds it if answering has
 * stopped, and otherwise works out an answer and hands it to Complete. The answer is worked out on
 * the sender's thread; only the completion may come later. The mutex guards the observer, the stop
 * flag and the held requests, which senders and the test may reach from different threads.
 */
#include "tests/support/record_companion.h"

#include <stdexcept>
#include <utility>

#include "tests/support/record_transport.h"
#include "contract/bulk_interface.h"
#include "scsitext/hex.h"

namespace bulkscsi::test {
namespace {

// Turns a refused kernel call into an exception that names the routine and its status, so that a
// set-up failure shows up as itself and not as a later, unrelated one.
void Require(NTSTATUS status, const char *routine)
{
    if (!NT_SUCCESS(status)) {
        throw std::runtime_error(std::string("the record-level companion cannot start: ") + routine +
                                 " returned " + scsitext::Hex(static_cast<ULONG>(status), 8) +
                                 "; undo the failure injected into the kernel model");
    }
}

// Called from the constructor's initializer list, so too many units throw before any device has
// been created: 16 pass, 17 do not.
std::vector<std::unique_ptr<device::UsbDisk>> CheckedUnits(std::vector<std::unique_ptr<device::UsbDisk>> units)
{
    if (units.size() > kMaxUnits) {
        throw std::invalid_argument("the companion was given " + std::to_string(units.size()) +
                                    " units; a bulk-only device has at most 16");
    }
    return units;
}

Request ArgumentsOf(PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    return {location->Parameters.DeviceIoControl.IoControlCode,
            location->Parameters.Others.Argument1};
}

}  // namespace

RecordCompanion::RecordCompanion(std::vector<std::unique_ptr<device::UsbDisk>> units,
                                     standin::CompletionScheduler &scheduler, CompanionSettings settings)
    : units_(CheckedUnits(std::move(units))),
      scheduler_(scheduler),
      probeStatus_(settings.probeStatus),
      script_(settings.script)
{
    driver_.get()->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
    // The device extension holds just a pointer to this object; the static dispatch routine has no
    // other way from the device back to its companion.
    Require(IoCreateDevice(driver_.get(), sizeof(RecordCompanion *), nullptr,
                           FILE_DEVICE_UNKNOWN, 0, FALSE, &device_),
            "IoCreateDevice");
    *static_cast<RecordCompanion **>(device_->DeviceExtension) = this;
    if (settings.interface == InterfaceRegistration::None) {
        return;
    }
    // The kernel's copy of the name is pool of whichever session runs now; the companion keeps
    // its own, so that it may outlive that session.
    UNICODE_STRING link{};
    Require(IoRegisterDeviceInterface(device_, &GUID_CLASS_I82930_BULK, nullptr, &link),
            "IoRegisterDeviceInterface");
    // Length counts bytes, not characters: 80 bytes make a name of 40. The copy has to be taken
    // before the kernel's buffer is freed below.
    interfaceName_.assign(link.Buffer, link.Length / sizeof(WCHAR));
    RtlFreeUnicodeString(&link);
    SetInterfaceState(TRUE);
}

RecordCompanion::~RecordCompanion()
{
    // The interface goes first, while the device still exists, then the held requests are
    // completed, and the device is deleted last. An empty name means that no interface was
    // registered.
    if (!interfaceName_.empty()) {
        SetInterfaceState(FALSE);
    }
    ReleaseHeld();
    IoDeleteDevice(device_);
}

void RecordCompanion::SetInterfaceState(BOOLEAN enable)
{
    // Both lengths are in bytes and count no terminator, so 40 characters give 80.
    auto bytes = static_cast<USHORT>(interfaceName_.size() * sizeof(WCHAR));
    UNICODE_STRING name{bytes, bytes, interfaceName_.data()};
    NTSTATUS status = IoSetDeviceInterfaceState(&name, enable);
    // Disabling is called from the destructor, where a throw would end the program, so its status
    // is dropped.
    if (enable) {
        Require(status, "IoSetDeviceInterfaceState");
    }
}

device::UsbDisk &RecordCompanion::Unit(std::size_t lun) const
{
    if (lun >= units_.size()) {
        throw std::out_of_range("the companion has no unit " + std::to_string(lun) + "; it has " +
                                std::to_string(units_.size()));
    }
    return *units_[lun];
}

void RecordCompanion::SetObserver(Observer observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

void RecordCompanion::SetProbeStatus(NTSTATUS status) { probeStatus_ = status; }

void RecordCompanion::StopAnswering()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Affects requests that reach Hold from now on; those already handed to a scheduler still
    // complete.
    stopped_ = true;
}

void RecordCompanion::Flush()
{
    for (const auto &unit : units_) {
        unit->Flush();
    }
}

NTSTATUS NTAPI RecordCompanion::DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp)
{
    return (*static_cast<RecordCompanion **>(device->DeviceExtension))->Dispatch(irp);
}

NTSTATUS RecordCompanion::Dispatch(PIRP irp)
{
    // Comes before Hold, so the script also sees the requests that are then held and get no
    // answer.
    if (script_ != nullptr) {
        script_->Received(irp);
    }
    if (Hold(irp)) {
        return STATUS_PENDING;
    }
    ScriptedAnswer answer = AnswerTo(ArgumentsOf(irp));
    return Complete(irp, std::move(answer.answer),
                    answer.completer != nullptr ? *answer.completer : scheduler_);
}

ScriptedAnswer RecordCompanion::AnswerTo(const Request &request) const
{
    if (script_ == nullptr) {
        return {DeviceAnswer(request)};
    }
    // The device does its work only if the script calls this function, and again on each further
    // call. It refers to the request by reference, so the script must not keep it beyond the call.
    return script_->AnswerTo(request, [this, &request] { return DeviceAnswer(request); });
}

Answer RecordCompanion::DeviceAnswer(const Request &request) const
{
    switch (request.ioControlCode) {
    case IOCTL_BULK_PROBE:
        return Probe();
    case IOCTL_BULK_GET_LUN_COUNT:
        return LunCount(static_cast<PUCHAR>(request.argument));
    case IOCTL_BULK_SEND_COMMAND:
        return SendCommand(static_cast<PUSB_COMMAND_BLOCK>(request.argument));
    // An unknown code still gets a trace, so the observer hears of the refused request too.
    default: {
        device::RequestTrace trace;
        trace.ioControlCode = request.ioControlCode;
        trace.result = STATUS_INVALID_DEVICE_REQUEST;
        return {STATUS_INVALID_DEVICE_REQUEST, trace};
    }
    }
}

bool RecordCompanion::Hold(PIRP irp)
{
    // The flag is tested and the request stored under one lock, so a request cannot slip in
    // between a change of the flag and the list.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_) {
        return false;
    }
    // Returning STATUS_PENDING obliges the dispatch routine to mark the request first.
    IoMarkIrpPending(irp);
    held_.push_back(irp);
    return true;
}

// A deferring scheduler may complete the request on another thread before Schedule returns,
// so the request is marked pending first and not touched afterwards. The completion carries
// copies of all it needs and outlives the companion safely.
NTSTATUS RecordCompanion::Complete(PIRP irp, Answer answer, standin::CompletionScheduler &completer)
{
    Observer observer;
    {
        // The observer is copied under the lock and called without it, so it may itself call
        // SetObserver without a deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        observer = observer_;
    }
    // Both are read before the answer is moved into the completion, and the status is returned
    // from this copy because the request may be gone by then.
    NTSTATUS status = answer.status;
    device::Duration delay = answer.trace.duration;
    auto completion = [irp, answer = std::move(answer), observer = std::move(observer)] {
        if (observer) {
            observer(answer.trace);
        }
        irp->IoStatus.Status = answer.status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    };
    bool deferred = completer.Defers();
    if (deferred) {
        IoMarkIrpPending(irp);
    }
    completer.Schedule(delay, std::move(completion));
    return deferred ? STATUS_PENDING : status;
}

Answer RecordCompanion::Probe() const
{
    device::RequestTrace trace;
    trace.ioControlCode = IOCTL_BULK_PROBE;
    // The status is read once into the trace, so the answer and its trace agree even if
    // SetProbeStatus runs meanwhile.
    trace.result = probeStatus_;
    return {trace.result, trace};
}

// Only the first byte of the two-byte buffer carries the count; the second is left alone.
Answer RecordCompanion::LunCount(PUCHAR count) const
{
    device::RequestTrace trace;
    trace.ioControlCode = IOCTL_BULK_GET_LUN_COUNT;
    // The constructor allows at most 16 units, so the count fits in a byte.
    trace.lunCount = static_cast<std::uint8_t>(units_.size());
    trace.result = count != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    if (count != nullptr) {
        count[0] = trace.lunCount;
    }
    return {trace.result, trace};
}

Answer RecordCompanion::SendCommand(PUSB_COMMAND_BLOCK command) const
{
    device::RequestTrace trace;
    trace.ioControlCode = IOCTL_BULK_SEND_COMMAND;
    if (command == nullptr) {
        trace.result = STATUS_INVALID_PARAMETER;
        return {trace.result, trace};
    }
    trace.lun = command->Lun;
    trace.cdbLength = command->CdbLength;
    // The whole CDB array is copied, whatever CdbLength says; the trace carries the length beside
    // it.
    std::copy(std::begin(command->Cdb), std::end(command->Cdb), trace.cdb.begin());
    trace.dataLength = command->DataLength;
    device::CommandResult result = CarryCommand(*command, units_, scheduler_.Now());
    trace.condition = result.condition;
    trace.information = result.information;
    // The request succeeds even when the command fails: a Lun of 3 with two units leaves its error
    // in the record's Status and in the trace's condition, while the request still ends with
    // STATUS_SUCCESS.
    trace.result = STATUS_SUCCESS;
    return {trace.result, trace};
}

// The device has gone: senders still waiting learn it, and a command reports a hardware error.
void RecordCompanion::ReleaseHeld()
{
    std::vector<PIRP> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The list is emptied under the lock but completed outside it, since a completion may run
        // a sender's code that comes back to take the same mutex.
        held.swap(held_);
    }
    for (PIRP irp : held) {
        Request request = ArgumentsOf(irp);
        // The record is written before the request completes, because its sender may free it
        // straight afterwards.
        if (request.ioControlCode == IOCTL_BULK_SEND_COMMAND && request.argument != nullptr) {
            WriteDeviceStatus(*static_cast<PUSB_COMMAND_BLOCK>(request.argument),
                              CMD_STATUS_HARDWARE_ERROR);
        }
        irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

}  // namespace bulkscsi::test
