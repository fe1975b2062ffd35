/*
 * Plays a device driver inside the kernel model: Dispatch finds the double through the device
 * extension, Receive logs the request and then answers it by control code from the settings the
 * test has made. A command takes its own copy of those settings and is completed at once, parked
 * in held_, or finished by a thread in delayed_; all three ways end in RunAndComplete. mutex_
 * guards the settings, the log and both lists. It is not held while a request is completed,
 * because completion can run the sender's code, which may send the next request into Receive on
 * the same thread.
 */
#include "tests/support/companion_double.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/kernel/model.h"
#include "contract/bulk_interface.h"

namespace bulkscsi::test {

CommandRun WriteStatus(ULONG status)
{
    return [status](USB_COMMAND_BLOCK &record) { record.Status = status; };
}

CommandRun WriteData(std::vector<UCHAR> data, ULONG status)
{
    return [data = std::move(data), status](USB_COMMAND_BLOCK &record) {
        // The shorter length wins: 512 bytes of data for a DataLength of 36 copies 36, while 8
        // bytes copies 8 and leaves the other 28 as they were.
        std::size_t bytes = std::min<std::size_t>(data.size(), record.DataLength);
        if (bytes != 0 && record.DataBuffer != 0) {
            std::memcpy(DataAddress(record), data.data(), bytes);
        }
        record.Status = status;
    };
}

void *DataAddress(const USB_COMMAND_BLOCK &record)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(record.DataBuffer));
}

CompanionDouble::CompanionDouble(Interface registration)
{
    PDRIVER_OBJECT driver = driver_.get();
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
    // The extension holds just one pointer, back to this object, since Dispatch is static and gets
    // only the device and the request.
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(CompanionDouble *), nullptr,
                                   FILE_DEVICE_UNKNOWN, 0, FALSE, &device_))) {
        throw std::runtime_error("the kernel model could not create the companion double's device");
    }
    *static_cast<CompanionDouble **>(device_->DeviceExtension) = this;
    // Without an interface the device still exists and answers, but symbolicLink_ stays empty.
    if (registration == Interface::None) {
        return;
    }
    UNICODE_STRING link{};
    if (!NT_SUCCESS(IoRegisterDeviceInterface(device_, &GUID_CLASS_I82930_BULK, nullptr, &link)) ||
        !NT_SUCCESS(IoSetDeviceInterfaceState(&link, TRUE))) {
        throw std::runtime_error(
            "the kernel model could not register the companion double's interface; is pool "
            "failure injection armed before the double is made?");
    }
    // A copy of the name, so that no pool block of the double outlives a kernel session.
    symbolicLink_ = std::u16string(link.Buffer, link.Length / sizeof(WCHAR));
    RtlFreeUnicodeString(&link);
}

CompanionDouble::~CompanionDouble()
{
    // Swapped out under the lock but joined without it: a thread's completion may lead back into
    // Receive, which needs mutex_.
    std::vector<std::thread> delayed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delayed.swap(delayed_);
    }
    for (auto &thread : delayed) {
        thread.join();
    }
    // The device finishes what it holds before it goes, so no sender waits for ever.
    ReleaseHeld();
}

void CompanionDouble::RefuseOpens(NTSTATUS status)
{
    standin::RefuseInterfaceOpens(symbolicLink_, status);
}

void CompanionDouble::AnswerProbe(NTSTATUS status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    probeStatus_ = status;
}

void CompanionDouble::AnswerLunCount(UCHAR count, UCHAR secondByte, NTSTATUS status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lunCount_ = std::array<UCHAR, 2>{count, secondByte};
    lunCountStatus_ = status;
}

void CompanionDouble::LeaveLunCountUnwritten(NTSTATUS status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lunCount_.reset();
    lunCountStatus_ = status;
}

void CompanionDouble::AnswerCommands(CommandRun run)
{
    std::lock_guard<std::mutex> lock(mutex_);
    run_ = std::move(run);
}

void CompanionDouble::CompleteCommands(Completion completion)
{
    std::lock_guard<std::mutex> lock(mutex_);
    completion_ = completion;
}

bool CompanionDouble::WaitForHeld(std::size_t count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first wait, so requests held earlier count too; the time
    // limit turns a missing request into false instead of a hang.
    return heldChanged_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return held_.size() >= count; });
}

void CompanionDouble::ReleaseHeld()
{
    std::vector<Pending> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptying held_ here means each request is completed once, and one that arrives during
        // the loop waits for the next call.
        held.swap(held_);
    }
    for (const auto &pending : held) {
        RunAndComplete(pending);
    }
}

std::vector<ReceivedRequest> CompanionDouble::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

NTSTATUS NTAPI CompanionDouble::Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    return (*static_cast<CompanionDouble **>(device->DeviceExtension))->Receive(irp);
}

NTSTATUS CompanionDouble::Receive(PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    PVOID argument = location->Parameters.Others.Argument1;
    ReceivedRequest received{location->MajorFunction,
                             code,
                             argument,
                             location->Parameters.DeviceIoControl.InputBufferLength,
                             location->Parameters.DeviceIoControl.OutputBufferLength,
                             std::nullopt,
                             standin::ReferencedFileObjects(device_)};
    if (code == IOCTL_BULK_SEND_COMMAND && argument != nullptr) {
        // Copied before the command runs, because the run changes the record in place.
        received.command = *static_cast<PUSB_COMMAND_BLOCK>(argument);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Logged before it is answered, so a sender whose request has completed finds it in
    // Requests().
    requests_.push_back(received);
    NTSTATUS probeStatus = probeStatus_;
    lock.unlock();

    switch (code) {
    case IOCTL_BULK_PROBE:
        return Complete(irp, probeStatus);
    case IOCTL_BULK_GET_LUN_COUNT:
        return ReceiveLunCount(irp, static_cast<PUCHAR>(argument));
    case IOCTL_BULK_SEND_COMMAND:
        return ReceiveCommand(irp, static_cast<PUSB_COMMAND_BLOCK>(argument));
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS CompanionDouble::ReceiveLunCount(PIRP irp, PUCHAR count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto bytes = lunCount_;
    NTSTATUS status = lunCountStatus_;
    lock.unlock();
    // With lunCount_ reset the sender's buffer stays untouched, whatever the status says.
    if (bytes && count != nullptr) {
        std::copy(bytes->begin(), bytes->end(), count);
    }
    return Complete(irp, status);
}

NTSTATUS CompanionDouble::ReceiveCommand(PIRP irp, PUSB_COMMAND_BLOCK record)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Holds copies of run_ and the status, so a later AnswerCommands or CompleteCommands does not
    // alter a request already held or delayed.
    Pending pending{irp, record, run_, completion_.status};
    Completion completion = completion_;
    if (completion.finish == Finish::AtOnce) {
        lock.unlock();
        RunAndComplete(pending);
        return completion.status;
    }
    // From here on another thread may complete the request: it is not touched again.
    IoMarkIrpPending(irp);
    if (completion.finish == Finish::Held) {
        held_.push_back(std::move(pending));
        heldChanged_.notify_all();
    } else {
        // The thread captures its own copies and not this, so it needs no lock; the destructor
        // joins it.
        delayed_.emplace_back([pending = std::move(pending), delay = completion.delay] {
            std::this_thread::sleep_for(delay);
            RunAndComplete(pending);
        });
    }
    return STATUS_PENDING;
}

NTSTATUS CompanionDouble::Complete(PIRP irp, NTSTATUS status)
{
    // The status block must be filled before IofCompleteRequest, after which irp no longer belongs
    // to this driver; the return value therefore comes from the parameter.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void CompanionDouble::RunAndComplete(const Pending &pending)
{
    // An empty run, the default, leaves the record as the sender wrote it.
    if (pending.run && pending.record != nullptr) {
        pending.run(*pending.record);
    }
    Complete(pending.irp, pending.status);
}

}  // namespace bulkscsi::test
