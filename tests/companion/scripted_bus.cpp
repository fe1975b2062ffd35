/*
 * Plays the USB bus under the companion driver: a PDO whose driver answers URBs as the test has
 * scripted. Submit logs each URB; control requests are answered from fixed descriptors and
 * settings, while a bulk transfer takes the next queued answer, which ends it or holds it until
 * Release or an abort. Transfers on one pipe keep their order, so those behind a held one wait in
 * waiting_. The queues, log and tag share mutex_, which is let go before an IRP is completed,
 * since completion can run driver code that submits again.
 */
#include "tests/companion/scripted_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "platform/kernel/host_driver.h"

namespace bulkscsi::test {
namespace {

// Cancellation and a device gone keep their own NTSTATUS; the remaining failures, stalls and
// transaction errors among them, become STATUS_UNSUCCESSFUL.
NTSTATUS StatusOf(USBD_STATUS status)
{
    if (status == USBD_STATUS_SUCCESS) {
        return STATUS_SUCCESS;
    }
    if (status == USBD_STATUS_CANCELED) {
        return STATUS_CANCELLED;
    }
    return status == USBD_STATUS_DEVICE_GONE ? STATUS_DEVICE_NOT_CONNECTED : STATUS_UNSUCCESSFUL;
}

// The PDO's extension holds nothing but a pointer to its bus, stored by the constructor.
ScriptedBus *BusOf(PDEVICE_OBJECT device) { return *static_cast<ScriptedBus **>(device->DeviceExtension); }

Bytes Le32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

}  // namespace

ScriptedBus::ScriptedBus(Bytes configuration)
    : device_{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0xC5, 0xB5, 0, 1, 1, 2, 3, 1},
      configuration_(std::move(configuration))
{
    driver_.get()->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
    driver_.get()->MajorFunction[IRP_MJ_PNP] = AgreeToPnp;
    driver_.get()->MajorFunction[IRP_MJ_POWER] = AgreeToPnp;
    if (!NT_SUCCESS(IoCreateDevice(driver_.get(), sizeof(ScriptedBus *), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                   FALSE, &pdo_))) {
        throw std::runtime_error("the kernel model could not create the scripted PDO");
    }
    *static_cast<ScriptedBus **>(pdo_->DeviceExtension) = this;
    // On Windows a device made outside AddDevice keeps this flag until its driver clears it, and
    // nothing can attach above it before then.
    pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
}

ScriptedBus::~ScriptedBus()
{
    // Ends the held transfers one by one, and with each what waits behind it, so that no IRP stays
    // pending on a bus that is gone.
    while (Release(USBD_STATUS_DEVICE_GONE)) {
    }
}

Bytes BulkOnlyConfiguration(std::uint8_t interfaceClass)
{
    // The total length of 32 is 9 + 9 + 7 + 7 for the configuration, the interface and two
    // endpoints. Packet sizes are low byte first: 0x00, 0x02 is 512.
    return {9, 2, 32, 0, 1, 1, 0, 0x80, 50,
            9, 4, 0, 0, 2, interfaceClass, 0x06, 0x50, 0,
            7, 5, 0x81, 2, 0x00, 0x02, 0,
            7, 5, 0x02, 2, 0x00, 0x02, 0};
}

void ScriptedBus::AnswerMaxLun(std::optional<std::uint8_t> maxLun)
{
    std::lock_guard<std::mutex> lock(mutex_);
    maxLun_ = maxLun;
}

void ScriptedBus::Queue(Answer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(answer));
}

// The tag is taken when the CSW is read, from the CBW sent before it.
void ScriptedBus::QueueCsw(std::uint8_t status, std::uint32_t residue)
{
    Answer answer;
    Bytes csw = Le32(0x53425355);
    // A CSW is 13 bytes: signature at 0, tag at 4, residue at 8, status at 12. The tag stays zero
    // until AnswerBulk fills it in.
    csw.resize(13, 0);
    std::copy_n(Le32(residue).begin(), 4, csw.begin() + 8);
    csw[12] = status;
    answer.data = csw;
    answer.answersLastCbw = true;
    Queue(answer);
}

std::size_t ScriptedBus::Held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

std::vector<SeenUrb> ScriptedBus::Seen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

void ScriptedBus::ForgetSeen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
}

std::uint32_t ScriptedBus::LastTag() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastTag_;
}

// Ends the oldest held transfer, whatever its pipe, and returns false when none is held, which
// lets a caller loop until the queue is empty.
bool ScriptedBus::Release(USBD_STATUS status)
{
    HeldTransfer held{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_.empty()) {
            return false;
        }
        held = held_.front();
        held_.pop_front();
    }
    auto &transfer = held.urb->UrbBulkOrInterruptTransfer;
    bool out = (transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0;
    // No data was copied for a held IN transfer, so it reports 0 bytes even on success. A
    // successful OUT keeps its length: 512 bytes asked are 512 sent.
    if (!out || status != USBD_STATUS_SUCCESS) {
        transfer.TransferBufferLength = 0;
    }
    // A failure halts the pipe: what waited behind ends by the time the companion learns of it.
    if (status != USBD_STATUS_SUCCESS) {
        EndWaitingBehind(transfer.PipeHandle, status);
    }
    Finish(held.irp, held.urb, status);
    if (status == USBD_STATUS_SUCCESS) {
        EndWaitingBehind(transfer.PipeHandle, status);
    }
    return true;
}

NTSTATUS NTAPI ScriptedBus::AgreeToPnp(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ScriptedBus::Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(location->Parameters.DeviceIoControl.IoControlCode, IOCTL_INTERNAL_USB_SUBMIT_URB);
    return BusOf(device)->Submit(irp, static_cast<PURB>(location->Parameters.Others.Argument1));
}

// Sets the URB's status and the matching IRP status together, so the two agree whichever the
// companion reads.
NTSTATUS ScriptedBus::Finish(PIRP irp, PURB urb, USBD_STATUS status)
{
    urb->UrbHeader.Status = status;
    return standin::CompleteRequest(irp, StatusOf(status));
}

NTSTATUS ScriptedBus::Submit(PIRP irp, PURB urb)
{
    SeenUrb seen;
    seen.function = urb->UrbHeader.Function;
    if (seen.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        return Bulk(irp, urb, seen);
    }
    // Control fills in the rest of seen, so the log entry is made after it, but still before the
    // completion that lets the companion go on.
    USBD_STATUS status = Control(urb, seen);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(seen);
    }
    // The aborted transfers end before the abort request itself completes.
    if (seen.function == URB_FUNCTION_ABORT_PIPE) {
        AbortHeld(seen.pipe);
    }
    return Finish(irp, urb, status);
}

USBD_STATUS ScriptedBus::Control(PURB urb, SeenUrb &seen)
{
    switch (seen.function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto &request = urb->UrbControlDescriptorRequest;
        seen.descriptorType = request.DescriptorType;
        seen.length = request.TransferBufferLength;
        const Bytes &descriptor = request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE ? device_ : configuration_;
        // A short read gets the front of the descriptor: 9 bytes asked of a 32-byte configuration
        // return its header, whose total length tells how much to ask for next.
        ULONG length = std::min<ULONG>(request.TransferBufferLength, static_cast<ULONG>(descriptor.size()));
        std::copy_n(descriptor.begin(), length, static_cast<PUCHAR>(request.TransferBuffer));
        request.TransferBufferLength = length;
        return USBD_STATUS_SUCCESS;
    }
    case URB_FUNCTION_SELECT_CONFIGURATION: {
        auto &request = urb->UrbSelectConfiguration;
        // A null descriptor deselects the configuration, so there is no interface to read or fill
        // in.
        if (request.ConfigurationDescriptor == nullptr) {
            return USBD_STATUS_SUCCESS;
        }
        seen.configurationInterface = request.Interface.InterfaceNumber;
        // Taken before Pipes[0] is overwritten below, which sets this field to 0.
        seen.maximumTransferSize = request.Interface.Pipes[0].MaximumTransferSize;
        request.Interface.NumberOfPipes = 2;
        request.Interface.Pipes[0] = {512, 0x81, 0, UsbdPipeTypeBulk, kBulkInPipe, 0, 0};
        request.Interface.Pipes[1] = {512, 0x02, 0, UsbdPipeTypeBulk, kBulkOutPipe, 0, 0};
        return USBD_STATUS_SUCCESS;
    }
    case URB_FUNCTION_CLASS_INTERFACE: {
        auto &request = urb->UrbControlVendorClassRequest;
        seen.request = request.Request;
        seen.length = request.TransferBufferLength;
        // 0xFE is Get Max LUN, the one class request here that returns data; the others, such as
        // the reset 0xFF, just succeed.
        if (request.Request != 0xFE) {
            return USBD_STATUS_SUCCESS;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // With no value set, the request stalls, as a stick with a single LUN may do.
        if (!maxLun_) {
            request.TransferBufferLength = 0;
            return USBD_STATUS_STALL_PID;
        }
        *static_cast<PUCHAR>(request.TransferBuffer) = *maxLun_;
        request.TransferBufferLength = 1;
        return USBD_STATUS_SUCCESS;
    }
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        seen.pipe = urb->UrbPipeRequest.PipeHandle;
        return USBD_STATUS_SUCCESS;
    default:
        ADD_FAILURE() << "the companion sent URB function " << seen.function;
        return USBD_STATUS_INVALID_URB_FUNCTION;
    }
}

NTSTATUS ScriptedBus::Bulk(PIRP irp, PURB urb, SeenUrb &seen)
{
    auto &request = urb->UrbBulkOrInterruptTransfer;
    seen.pipe = request.PipeHandle;
    seen.length = request.TransferBufferLength;
    bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    auto *buffer = static_cast<PUCHAR>(request.TransferBuffer);
    if (!in) {
        // Copied at submission, since the sender may reuse its buffer once the transfer ends.
        seen.sent.assign(buffer, buffer + request.TransferBufferLength);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(seen);
        // An OUT transfer of 31 bytes is taken for a CBW. Its tag is in bytes 4 to 7, low byte
        // first: 04 03 02 01 gives 0x01020304.
        if (!in && request.TransferBufferLength == 31) {
            lastTag_ = static_cast<std::uint32_t>(buffer[4] | buffer[5] << 8 | buffer[6] << 16 | buffer[7] << 24);
        }
        // A pipe's transfers run in order: behind one still held, this one waits its turn.
        auto onPipe = [pipe = request.PipeHandle](const HeldTransfer &held) {
            return held.urb->UrbBulkOrInterruptTransfer.PipeHandle == pipe;
        };
        // waiting_ counts as well as held_: between a release and the next one's turn the pipe has
        // nothing held, and a new transfer must not overtake those waiting.
        if (std::any_of(held_.begin(), held_.end(), onPipe) || std::any_of(waiting_.begin(), waiting_.end(), onPipe)) {
            waiting_.push_back({irp, urb});
            // Marked while the lock is held, so that another thread calling Release cannot
            // complete the IRP first.
            IoMarkIrpPending(irp);
            return STATUS_PENDING;
        }
    }
    return AnswerBulk(irp, urb);
}

// The script's next answer: the transfer ends with it, or is held.
NTSTATUS ScriptedBus::AnswerBulk(PIRP irp, PURB urb)
{
    auto &request = urb->UrbBulkOrInterruptTransfer;
    bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    auto *buffer = static_cast<PUCHAR>(request.TransferBuffer);
    Answer answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (script_.empty()) {
            ADD_FAILURE() << "a bulk transfer the script has no answer for";
            // The test fails, but the transfer still ends, so the companion is not left waiting
            // for it.
            answer.status = USBD_STATUS_XACT_ERROR;
        } else {
            answer = std::move(script_.front());
            script_.pop_front();
        }
        if (answer.hold) {
            held_.push_back({irp, urb});
            IoMarkIrpPending(irp);
            return STATUS_PENDING;
        }
    }
    // LastTag takes mutex_ itself, so this must stay outside the locked block above. The answer
    // needs at least 8 bytes of data.
    if (answer.answersLastCbw) {
        std::copy_n(Le32(LastTag()).begin(), 4, answer.data.begin() + 4);
    }
    // Unless the answer names a count, an OUT transfer moves everything on success and nothing on
    // failure. With taken at 100, a 512-byte transfer reports 100 whatever its status.
    ULONG whole = answer.status == USBD_STATUS_SUCCESS ? request.TransferBufferLength : 0;
    ULONG taken = answer.taken == Answer::kAsItEnded ? whole : answer.taken;
    // An IN transfer moves the smaller of the room and the answer: a 13-byte CSW read into 512
    // bytes reports 13. Data given with a failing status is still delivered.
    ULONG moved = in ? std::min<ULONG>(request.TransferBufferLength, static_cast<ULONG>(answer.data.size()))
                     : std::min(request.TransferBufferLength, taken);
    if (in) {
        std::copy_n(answer.data.begin(), moved, buffer);
    }
    request.TransferBufferLength = moved;
    return Finish(irp, urb, answer.status);
}

// What waited behind a transfer that has ended on its pipe: after a success it takes its turn;
// after a failure, which halts the pipe, it ends without an answer, as the host controller
// driver ends it (the device gone ends it so too).
void ScriptedBus::EndWaitingBehind(USBD_PIPE_HANDLE pipe, USBD_STATUS ended)
{
    for (;;) {
        HeldTransfer next{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = std::find_if(waiting_.begin(), waiting_.end(), [pipe](const HeldTransfer &held) {
                return held.urb->UrbBulkOrInterruptTransfer.PipeHandle == pipe;
            });
            // The answer just given may have held its transfer again; the rest then keep waiting
            // until that one is released.
            bool stillBehind = std::any_of(held_.begin(), held_.end(), [pipe](const HeldTransfer &held) {
                return held.urb->UrbBulkOrInterruptTransfer.PipeHandle == pipe;
            });
            if (found == waiting_.end() || stillBehind) {
                return;
            }
            next = *found;
            // Removed before it is completed, so that no other call can find the same transfer and
            // end it twice.
            waiting_.erase(found);
        }
        if (ended == USBD_STATUS_SUCCESS) {
            AnswerBulk(next.irp, next.urb);
        } else {
            next.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
            // A device gone is reported as such to those waiting too; after another failure they
            // see a halted endpoint.
            Finish(next.irp, next.urb, ended == USBD_STATUS_DEVICE_GONE ? ended : USBD_STATUS_ENDPOINT_HALTED);
        }
    }
}

void ScriptedBus::AbortHeld(USBD_PIPE_HANDLE pipe)
{
    std::deque<HeldTransfer> aborted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The stable partition keeps other pipes' transfers in order at the front and gathers this
        // pipe's at the tail. Held and waiting ones are taken under one lock, so none can move
        // between the queues meanwhile.
        auto middle = std::stable_partition(held_.begin(), held_.end(), [pipe](const HeldTransfer &held) {
            return held.urb->UrbBulkOrInterruptTransfer.PipeHandle != pipe;
        });
        aborted.assign(middle, held_.end());
        held_.erase(middle, held_.end());
        auto behind = std::stable_partition(waiting_.begin(), waiting_.end(), [pipe](const HeldTransfer &held) {
            return held.urb->UrbBulkOrInterruptTransfer.PipeHandle != pipe;
        });
        aborted.insert(aborted.end(), behind, waiting_.end());
        waiting_.erase(behind, waiting_.end());
    }
    // Completed with the lock released, in the order they were submitted: the held ones first,
    // then those behind them.
    for (const HeldTransfer &held : aborted) {
        held.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        Finish(held.irp, held.urb, USBD_STATUS_CANCELED);
    }
}

}  // namespace bulkscsi::test
