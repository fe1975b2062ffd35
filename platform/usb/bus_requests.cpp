// The URB functions the PDO carries out, each against the device with the bus's lock held: what
// reaches the device, what the URB says afterwards, and how many packet slots it took.
// Runs on: the thread that submits the URB, under the bus's lock, at its IRQL.
#include <algorithm>
#include <optional>

#include "platform/runtime/system_memory.h"
#include "platform/usb/usb_bus.h"

namespace standin::usb {
namespace {

// Request type bytes of the setup packet, both host to device; ClassInterface adds the direction
// bit for a read, which makes 0x21 into 0xA1.
constexpr std::uint8_t kClassToInterface = 0x21;
constexpr std::uint8_t kStandardToEndpoint = 0x02;
// Used only to count the packet slots of a control transfer's data stage.
constexpr std::size_t kControlPacket = 64;

// The record each URB function's request must at least fill.
std::optional<std::size_t> RecordSizeOf(USHORT function)
{
    // An empty result is how Run learns that a function is not carried out here. A function added
    // to this list also needs its own case in Run, whose default goes to ClassInterface.
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return sizeof(_URB_SELECT_CONFIGURATION);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return sizeof(_URB_PIPE_REQUEST);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    case URB_FUNCTION_CLASS_INTERFACE: return sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    default: return std::nullopt;
    }
}

// Rounds up: 65 bytes in 64-byte packets take 2, and 0 bytes take none.
std::size_t PacketsFor(std::size_t bytes, std::size_t packet) { return (bytes + packet - 1) / packet; }

// USB descriptors store the low byte first: 0x00 0x02 reads as 512.
std::uint16_t Le16(const std::uint8_t *bytes) { return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8); }

// wMaxPacketSize's low eleven bits are the packet's size; the bits above them count the extra
// transactions of a high-speed periodic endpoint (USB 2.0 9.6.6).
std::uint16_t PacketSizeOf(const std::uint8_t *endpoint) { return Le16(endpoint + 4) & 0x07FF; }

// The endpoint descriptors of one interface setting in a configuration descriptor, walked with
// every length checked against the descriptor's end.
struct InterfaceSetting {
    // This pointer and those in endpoints point into the configuration's bytes, so they hold only
    // as long as that vector is unchanged.
    const std::uint8_t *interface = nullptr;
    std::vector<const std::uint8_t *> endpoints;
};

std::optional<InterfaceSetting> FindSetting(const std::vector<std::uint8_t> &configuration,
                                            UCHAR number, UCHAR alternate)
{
    std::optional<InterfaceSetting> found;
    bool inside = false;
    for (std::size_t at = 0; at + 2 <= configuration.size();) {
        const std::uint8_t *descriptor = configuration.data() + at;
        std::size_t length = descriptor[0];
        if (length < 2 || at + length > configuration.size()) {
            break;
        }
        if (descriptor[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            // A setting described again is the first description's, as the host's stack takes
            // it: what follows the repeat is not its endpoints.
            inside = descriptor[2] == number && descriptor[3] == alternate && !found;
            if (inside) {
                found = InterfaceSetting{descriptor, {}};
            }
        } else if (inside && descriptor[1] == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                   length >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            found->endpoints.push_back(descriptor);
        }
        at += length;
    }
    return found;
}

}  // namespace

void UsbBus::Flag(Rule rule, std::string object) { findings_.push_back({rule, std::move(object)}); }

// Sends a transfer's URB to the method for its function. The function is checked first because the
// record size depends on it, and the size before any method reads that record: a URB refused here
// never reaches the device.
UsbBus::Outcome UsbBus::Run(Transfer &transfer)
{
    USHORT function = transfer.urb->UrbHeader.Function;
    std::optional<std::size_t> size = RecordSizeOf(function);
    if (!size) {
        return {USBD_STATUS_INVALID_URB_FUNCTION};
    }
    if (transfer.urb->UrbHeader.Length < *size) {
        Flag(Rule::UrbShorterThanRecord, DescribeUrb(transfer.irp, transfer.urb));
        return {USBD_STATUS_INVALID_PARAMETER};
    }
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(transfer);
    case URB_FUNCTION_ABORT_PIPE: return AbortPipe(transfer);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return ResetPipe(transfer);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return BulkTransfer(transfer);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return GetDescriptor(transfer);
    default: return ClassInterface(transfer);
    }
}

// Looks up an open pipe and records a finding when the handle is unknown, so callers need only
// return the error status. The pointer is into pipes_ and must not be kept past the next
// SelectConfiguration, which empties it.
UsbBus::Pipe *UsbBus::FindPipe(const Transfer &transfer, USBD_PIPE_HANDLE handle)
{
    auto found = pipes_.find(handle);
    if (found == pipes_.end()) {
        Flag(Rule::UrbUnknownPipe, DescribeUrb(transfer.irp, transfer.urb));
        return nullptr;
    }
    return &found->second;
}

bool UsbBus::BufferHolds(const Transfer &transfer, PVOID buffer, ULONG length)
{
    // A length of 0 passes with any buffer, NULL included; a NULL buffer with a length fails
    // before its size is asked for.
    if (length == 0 || (buffer != nullptr && SystemBytesFrom(buffer) >= length)) {
        return true;
    }
    Flag(Rule::TransferBufferTooShort, DescribeUrb(transfer.irp, transfer.urb) + ": " +
                                           std::to_string(length) + " bytes at " +
                                           DescribeAddress(buffer));
    return false;
}

// A NULL configuration descriptor deconfigures the device; otherwise the device is set to the
// configuration and the interface's pipes are opened.
UsbBus::Outcome UsbBus::SelectConfiguration(Transfer &transfer)
{
    auto &request = transfer.urb->UrbSelectConfiguration;
    UCHAR value = request.ConfigurationDescriptor != nullptr
                      ? request.ConfigurationDescriptor->bConfigurationValue
                      : 0;
    // There is no data stage, but ControlTransfer writes the count of bytes moved through its last
    // argument and needs a variable for it.
    ULONG none = 0;
    Outcome outcome = ControlTransfer(transfer, {0x00, kSetConfiguration, value, 0, 0}, nullptr, none);
    if (outcome.status != USBD_STATUS_SUCCESS) {
        return outcome;
    }
    // The old pipes go only once the device has accepted the request; if it refuses, their handles
    // stay valid. From here on the old handles are unknown to FindPipe.
    pipes_.clear();
    if (request.ConfigurationDescriptor == nullptr) {
        return outcome;
    }
    // What the URB's own length leaves for the interface record. Run has checked that the length
    // covers the whole fixed record, so the subtraction cannot wrap below zero. Configure trusts
    // Interface.Length, so it has to fit in this room first.
    std::size_t room = transfer.urb->UrbHeader.Length - offsetof(_URB_SELECT_CONFIGURATION, Interface);
    if (request.Interface.Length > room) {
        Flag(Rule::SelectConfigurationTooShort, DescribeUrb(transfer.irp, transfer.urb));
        outcome.status = USBD_STATUS_BUFFER_TOO_SMALL;
        return outcome;
    }
    outcome.status = Configure(transfer, &request.Interface);
    request.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(nextHandle_++);
    return outcome;
}

USBD_STATUS UsbBus::Configure(const Transfer &transfer, PUSBD_INTERFACE_INFORMATION info)
{
    std::optional<InterfaceSetting> setting =
        FindSetting(configuration_, info->InterfaceNumber, info->AlternateSetting);
    if (!setting) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // An endpoint with no room in its packets cannot carry a transaction: the host controller
    // refuses to open it, and with it the interface.
    for (const std::uint8_t *endpoint : setting->endpoints) {
        if (PacketSizeOf(endpoint) == 0) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
    }
    std::size_t pipes = setting->endpoints.size();
    std::size_t needed = sizeof(USBD_INTERFACE_INFORMATION) +
                         (std::max<std::size_t>(pipes, 1) - 1) * sizeof(USBD_PIPE_INFORMATION);
    if (info->Length < needed) {
        Flag(Rule::InterfaceInformationTooShort,
             DescribeUrb(transfer.irp, transfer.urb) + ": " + std::to_string(pipes) + " pipes need " +
                 std::to_string(needed) + " bytes, it has " + std::to_string(info->Length));
        return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    const std::uint8_t *interface = setting->interface;
    info->Class = interface[5];
    info->SubClass = interface[6];
    info->Protocol = interface[7];
    info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(nextHandle_++);
    info->NumberOfPipes = static_cast<ULONG>(pipes);
    for (std::size_t i = 0; i < pipes; ++i) {
        const std::uint8_t *endpoint = setting->endpoints[i];
        USBD_PIPE_INFORMATION &pipe = info->Pipes[i];
        pipe.EndpointAddress = endpoint[2];
        pipe.MaximumPacketSize = Le16(endpoint + 4);
        pipe.Interval = endpoint[6];
        pipe.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint[3] & USB_ENDPOINT_TYPE_MASK);
        pipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(nextHandle_++);
        Pipe opened;
        opened.endpoint = pipe.EndpointAddress;
        opened.maxPacket = PacketSizeOf(endpoint);
        opened.maxTransfer = pipe.MaximumTransferSize;
        pipes_[pipe.PipeHandle] = opened;
    }
    return USBD_STATUS_SUCCESS;
}

UsbBus::Outcome UsbBus::GetDescriptor(Transfer &transfer)
{
    auto &request = transfer.urb->UrbControlDescriptorRequest;
    if (!BufferHolds(transfer, request.TransferBuffer, request.TransferBufferLength)) {
        return {USBD_STATUS_INVALID_PARAMETER};
    }
    // The setup packet's length field has 16 bits. A buffer of 70000 bytes is asked for as 65535
    // instead of being cut to its low bits, 4464.
    auto length = static_cast<std::uint16_t>(std::min<ULONG>(request.TransferBufferLength, 0xFFFF));
    // The descriptor type goes in the high byte of the value and the index in the low byte: type
    // 3, index 1 is 0x0301.
    SetupPacket setup{kDeviceToHost, kGetDescriptor,
                      static_cast<std::uint16_t>(request.DescriptorType << 8 | request.Index),
                      request.LanguageId, length};
    // The URB's length is passed by reference, so afterwards it holds the bytes that were moved.
    return ControlTransfer(transfer, setup, static_cast<PUCHAR>(request.TransferBuffer),
                           request.TransferBufferLength);
}

UsbBus::Outcome UsbBus::ClassInterface(Transfer &transfer)
{
    auto &request = transfer.urb->UrbControlVendorClassRequest;
    if (!BufferHolds(transfer, request.TransferBuffer, request.TransferBufferLength)) {
        return {USBD_STATUS_INVALID_PARAMETER};
    }
    // The direction comes from the URB's flags alone, and decides whether ControlTransfer reads
    // the buffer or fills it.
    bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    auto length = static_cast<std::uint16_t>(std::min<ULONG>(request.TransferBufferLength, 0xFFFF));
    SetupPacket setup{static_cast<std::uint8_t>((in ? kDeviceToHost : 0) | kClassToInterface),
                      request.Request, request.Value, request.Index, length};
    return ControlTransfer(transfer, setup, static_cast<PUCHAR>(request.TransferBuffer),
                           request.TransferBufferLength);
}

// The host side of the pipe starts over and the device is told to clear its halt.
UsbBus::Outcome UsbBus::ResetPipe(Transfer &transfer)
{
    USBD_PIPE_HANDLE handle = transfer.urb->UrbPipeRequest.PipeHandle;
    Pipe *pipe = FindPipe(transfer, handle);
    if (pipe == nullptr) {
        return {USBD_STATUS_INVALID_PIPE_HANDLE};
    }
    ULONG none = 0;
    // The index field carries the endpoint address with its direction bit, since IN and OUT
    // endpoints of the same number halt separately.
    Outcome outcome = ControlTransfer(
        transfer, {kStandardToEndpoint, kClearFeature, kEndpointHalt, pipe->endpoint, 0}, nullptr, none);
    // If the device refuses, the pipe stays halted and BulkTransfer goes on turning transfers
    // away.
    if (outcome.status == USBD_STATUS_SUCCESS) {
        pipe->halted = false;
    }
    return outcome;
}

UsbBus::Outcome UsbBus::AbortPipe(Transfer &transfer)
{
    USBD_PIPE_HANDLE handle = transfer.urb->UrbPipeRequest.PipeHandle;
    if (FindPipe(transfer, handle) == nullptr) {
        return {USBD_STATUS_INVALID_PIPE_HANDLE};
    }
    // Nothing is sent to the device and no transfer is ended here; the outcome only carries the
    // handle of the pipe to abort.
    Outcome outcome;
    outcome.aborts = handle;
    return outcome;
}

UsbBus::Outcome UsbBus::BulkTransfer(Transfer &transfer)
{
    auto &request = transfer.urb->UrbBulkOrInterruptTransfer;
    Pipe *pipe = FindPipe(transfer, request.PipeHandle);
    if (pipe == nullptr) {
        return {USBD_STATUS_INVALID_PIPE_HANDLE};
    }
    if (request.TransferBufferLength > pipe->maxTransfer) {
        Flag(Rule::TransferOverPipeMaximum, DescribeUrb(transfer.irp, transfer.urb) + ": " +
                                                std::to_string(request.TransferBufferLength) +
                                                " bytes, at most " + std::to_string(pipe->maxTransfer));
        return {USBD_STATUS_INVALID_PARAMETER};
    }
    if (!BufferHolds(transfer, request.TransferBuffer, request.TransferBufferLength)) {
        return {USBD_STATUS_INVALID_PARAMETER};
    }
    if (std::optional<Outcome> queued = QueuedBehind(transfer, *pipe)) {
        Enqueue(transfer, *pipe);
        request.TransferBufferLength = 0;  // it moves nothing
        return *queued;
    }
    if (pipe->halted) {
        Flag(Rule::TransferOnHaltedPipe, DescribeUrb(transfer.irp, transfer.urb));
        return {USBD_STATUS_ENDPOINT_HALTED};
    }
    Enqueue(transfer, *pipe);
    Outcome outcome = MovePackets(transfer, *pipe, transfer.buffer, request.TransferBufferLength);
    if (pipe->halted) {
        pipe->haltedBy = transfer.event.id;
        pipe->haltSender = transfer.sender;
        pipe->haltSenderSignals = transfer.senderSignals;
    }
    request.TransferBufferLength = transfer.done;
    return outcome;
}

// The transfer as the bus holds it and a monitor sees it submitted.
void UsbBus::Enqueue(Transfer &transfer, const Pipe &pipe)
{
    auto &request = transfer.urb->UrbBulkOrInterruptTransfer;
    auto buffer = static_cast<PUCHAR>(request.TransferBuffer);
    transfer.onBus = true;
    transfer.pipe = request.PipeHandle;
    transfer.event.type = TransferType::Bulk;
    transfer.event.endpoint = pipe.endpoint;
    transfer.event.length = request.TransferBufferLength;
    transfer.buffer = buffer;
    if (!transfer.event.In()) {
        transfer.event.data = std::span<const std::uint8_t>(buffer, request.TransferBufferLength);
    }
}

// A host controller runs a pipe's transfers in order, so one sent while an earlier one is still
// held waits for it. Behind a transfer whose failure halted the pipe it never runs: the host
// controller driver ends it with an error as that one ends, or the driver's abort does
// (BOT 5.3.2 and 6.7.2 let the status stage's read be queued so). So does one sent by the
// thread that sent the failed transfer before it has seen any request end since: it was on its
// way before that thread could have learned of the halt, even if another processor completed
// the failed one meanwhile. Behind one that the device NAKs it waits as that one does. None of these is a
// transfer sent to a pipe known to be halted.
std::optional<UsbBus::Outcome> UsbBus::QueuedBehind(const Transfer &transfer, const Pipe &pipe) const
{
    Outcome outcome{USBD_STATUS_ENDPOINT_HALTED};
    if (pipe.halted && held_.contains(pipe.haltedBy)) {
        outcome.behind = pipe.haltedBy;
        return outcome;
    }
    // (The failed transfer was pending for its sender only when the scheduler defers.)
    bool unseen = scheduler_.Defers() && transfer.sender == pipe.haltSender &&
                  transfer.senderSignals == pipe.haltSenderSignals;
    if (pipe.halted && unseen) {
        return outcome;
    }
    USBD_PIPE_HANDLE handle = transfer.urb->UrbBulkOrInterruptTransfer.PipeHandle;
    for (const auto &[id, held] : held_) {
        if (held.parked && held.pipe == handle) {
            outcome.status = USBD_STATUS_SUCCESS;
            outcome.parked = true;
            return outcome;
        }
    }
    return std::nullopt;
}

// Packet by packet until the transfer is done, the device sends a short packet, or it answers
// with anything but an acknowledgement; a NAK leaves the transfer with the bus. A device that
// moves whole transfers gets this one at once.
UsbBus::Outcome UsbBus::MovePackets(Transfer &transfer, Pipe &pipe, PUCHAR buffer, ULONG length)
{
    if (std::optional<BulkReply> whole = device_->Bulk(pipe.endpoint, {buffer, length})) {
        return WholeTransfer(transfer, pipe, *whole);
    }
    bool in = transfer.event.In();
    auto endpoint = static_cast<std::uint8_t>(pipe.endpoint & ~USB_ENDPOINT_DIRECTION_MASK);
    Outcome outcome;
    for (;;) {
        std::size_t left = length - transfer.done;
        if (left == 0 && (in || outcome.packets != 0)) {
            return outcome;
        }
        std::size_t chunk = std::min<std::size_t>(left, pipe.maxPacket);
        std::span<std::uint8_t> room(buffer + transfer.done, chunk);
        device_->PacketAt(schedule_.PacketStart(Now(), outcome.packets));
        InPacket answer = in ? device_->BulkIn(pipe.endpoint, room)
                             : InPacket{device_->BulkOut(endpoint, room), chunk};
        if (answer.handshake == Handshake::Nak) {
            outcome.parked = true;
            return outcome;
        }
        ++outcome.packets;
        if (answer.handshake != Handshake::Ack) {
            outcome.status = Failed(pipe, answer.handshake);
            return outcome;
        }
        std::size_t moved = std::min(answer.length, chunk);
        transfer.done += static_cast<std::uint32_t>(moved);
        if (in && moved < pipe.maxPacket) {
            return outcome;
        }
    }
}

// What the device moved counts even when it ended otherwise; its packet slots are those of the
// bytes moved, and at least one.
UsbBus::Outcome UsbBus::WholeTransfer(Transfer &transfer, Pipe &pipe, const BulkReply &reply)
{
    Outcome outcome;
    // Capped at the length asked for, so the URB never reports more bytes than its buffer was
    // checked for.
    transfer.done = static_cast<std::uint32_t>(std::min<std::size_t>(reply.length, transfer.event.length));
    // 1300 bytes in 512-byte packets take 3 slots. Unlike in MovePackets, a NAK here is charged a
    // slot as well.
    outcome.packets = std::max<std::size_t>(1, PacketsFor(transfer.done, pipe.maxPacket));
    if (reply.handshake == Handshake::Nak) {
        outcome.parked = true;
    } else if (reply.handshake != Handshake::Ack) {
        outcome.status = Failed(pipe, reply.handshake);
    }
    return outcome;
}

// A stall or a transaction error halts the pipe on the host's side until it is reset; a device
// that has left the cable takes every request after with it.
USBD_STATUS UsbBus::Failed(Pipe &pipe, Handshake handshake)
{
    // A device that is gone marks the whole bus and leaves the pipe's halt alone. Acknowledgements
    // and NAKs must be dealt with before this is called, as everything but Gone halts the pipe.
    if (handshake == Handshake::Gone) {
        gone_ = true;
        return USBD_STATUS_DEVICE_GONE;
    }
    pipe.halted = true;
    return handshake == Handshake::Stall ? USBD_STATUS_STALL_PID : USBD_STATUS_XACT_ERROR;
}

// A control transfer on the default pipe: setup, data and status stages, each a packet slot. A
// device that does not answer is given up after the control time-out; a stall on the default
// pipe clears itself with the next setup.
UsbBus::Outcome UsbBus::ControlTransfer(Transfer &transfer, const SetupPacket &setup, PUCHAR buffer,
                                        ULONG &length)
{
    bool in = (setup.requestType & kDeviceToHost) != 0;
    transfer.onBus = true;
    transfer.event.type = TransferType::Control;
    transfer.event.endpoint = in ? kDeviceToHost : 0;
    transfer.event.setup = setup;
    transfer.event.length = setup.length;
    std::span<const std::uint8_t> sent;
    if (!in && buffer != nullptr) {
        // The length comes from the setup packet, which callers have capped at the size of the
        // checked buffer.
        sent = std::span<const std::uint8_t>(buffer, setup.length);
        transfer.event.data = sent;
    }
    ControlReply reply = device_->Control(setup, sent);
    Outcome outcome;
    switch (reply.handshake) {
    case Handshake::Ack: break;
    // Returns early, so done and the packet count are left as they were; the time spent is
    // reported in waited instead.
    case Handshake::Nak:
        outcome.status = USBD_STATUS_TIMEOUT;
        outcome.waited = kControlTimeout;
        length = 0;
        return outcome;
    // No pipe is marked as halted, so the next control request goes to the device as usual.
    case Handshake::Stall: outcome.status = USBD_STATUS_STALL_PID; break;
    case Handshake::NoResponse: outcome.status = USBD_STATUS_XACT_ERROR; break;
    case Handshake::Gone:
        gone_ = true;
        outcome.status = USBD_STATUS_DEVICE_GONE;
        break;
    }
    std::size_t moved = 0;
    if (outcome.status == USBD_STATUS_SUCCESS) {
        // An IN reply may be shorter than asked for, and any excess is dropped; an acknowledged
        // OUT counts as moved in full. After an error the count stays 0.
        moved = in ? std::min<std::size_t>(reply.data.size(), setup.length) : setup.length;
        if (in && moved != 0 && buffer != nullptr) {
            std::copy_n(reply.data.begin(), moved, buffer);
            transfer.buffer = buffer;
        }
    }
    transfer.done = static_cast<std::uint32_t>(moved);
    length = static_cast<ULONG>(moved);
    // The 2 are the setup and status stages: an 18-byte descriptor takes 3 slots, a request
    // without data 2. A stalled or failed request is charged 2 as well.
    outcome.packets = 2 + PacketsFor(moved, kControlPacket);
    return outcome;
}

}  // namespace standin::usb
