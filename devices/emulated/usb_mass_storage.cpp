/*
 * Answers what a USB host sends to an emulated mass-storage device. Control requests are split by
 * their type bits into class requests and the rest, and the descriptors built in the constructor
 * serve the reads. Bulk packets for the two known endpoints go to the transport, which works on
 * the units owned here, each with the time at which the transaction runs. A request or endpoint
 * that is not recognised gets a stall.
 */
#include "devices/emulated/usb_mass_storage.h"

#include <stdexcept>
#include <string>

namespace device {
namespace {

using standin::usb::ControlReply;
using standin::usb::Handshake;
using standin::usb::SetupPacket;
using standin::usb::kClearFeature;
using standin::usb::kEndpointHalt;
using standin::usb::kGetDescriptor;
using standin::usb::kSetAddress;
using standin::usb::kSetConfiguration;

// BOT 3.1 and 3.2: the class's requests.
constexpr std::uint8_t kGetMaxLun = 0xFE;
constexpr std::uint8_t kMassStorageReset = 0xFF;

// Bits 5 and 6 of the request type say who defines the request, and the low five bits say whom it
// addresses. 0xA1, for instance, gives 0x20 under the first mask (class) and 0x01 under the second
// (interface).
constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kClassType = 0x20;
constexpr std::uint8_t kRecipientMask = 0x1F;
constexpr std::uint8_t kToEndpoint = 0x02;

const ControlReply kStall{Handshake::Stall, {}};

// Called from the initialiser list, so a bad count throws before the descriptors and the transport
// are built. The check also keeps the unit count minus one within a byte for GET MAX LUN.
std::vector<std::unique_ptr<UsbDisk>> CheckedUnits(std::vector<std::unique_ptr<UsbDisk>> units)
{
    if (units.empty() || units.size() > kMaxUsbUnits) {
        throw std::invalid_argument("the USB device was given " + std::to_string(units.size()) +
                                    " units; a bulk-only device has 1 to 16");
    }
    return units;
}

// The host's length caps the answer, and a shorter descriptor goes out whole: 18 bytes asked for
// with length 8 give the first 8, with length 255 all 18.
ControlReply Reply(const std::vector<std::uint8_t> &bytes, std::uint16_t length)
{
    ControlReply reply;
    reply.data.assign(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), length));
    return reply;
}

}  // namespace

// Members are initialised in the order the class declares them. The descriptors read settings_ and
// the transport reads units_ and settings_, so those two must stay declared ahead of them; the
// parameters are already moved from by then.
UsbMassStorage::UsbMassStorage(std::vector<std::unique_ptr<UsbDisk>> units,
                               const standin::CompletionScheduler &clock, MassStorageSettings settings)
    : units_(CheckedUnits(std::move(units))),
      clock_(clock),
      settings_(std::move(settings)),
      descriptors_(BuildDescriptors(settings_.identity, settings_.bulkPacket)),
      transport_(units_, settings_.bulkPacket)
{
}

UsbDisk &UsbMassStorage::Unit(std::size_t lun) const
{
    if (lun >= units_.size()) {
        throw std::out_of_range("the USB device has no unit " + std::to_string(lun) + "; it has " +
                                std::to_string(units_.size()));
    }
    return *units_[lun];
}

// Goes through the units in LUN order. An exception from one ends the loop, and the units after it
// are not flushed by this call.
void UsbMassStorage::Flush()
{
    for (const auto &unit : units_) {
        unit->Flush();
    }
}

ControlReply UsbMassStorage::Control(const SetupPacket &setup, std::span<const std::uint8_t>)
{
    return (setup.requestType & kTypeMask) == kClassType ? ClassRequest(setup) : Standard(setup);
}

ControlReply UsbMassStorage::Standard(const SetupPacket &setup)
{
    switch (setup.request) {
    case kGetDescriptor:
        return Descriptor(setup);
    // The address is accepted but not kept, because no method here looks at it.
    case kSetAddress:
        return {};
    case kSetConfiguration:
        // Zero, which in USB takes a device out of its configuration, is accepted as well. The
        // value is not stored.
        return setup.value <= kConfigurationValue ? ControlReply{} : kStall;
    case kClearFeature: {
        // The halt feature counts only when an endpoint is the recipient. The low byte of the
        // index is then the endpoint address, and ClearHalt runs only after both tests pass; its
        // refusal becomes a stall.
        bool endpointHalt = (setup.requestType & kRecipientMask) == kToEndpoint && setup.value == kEndpointHalt;
        return endpointHalt && transport_.ClearHalt(static_cast<std::uint8_t>(setup.index)) ? ControlReply{}
                                                                                             : kStall;
    }
    default:
        return kStall;
    }
}

ControlReply UsbMassStorage::Descriptor(const SetupPacket &setup) const
{
    // The value carries the descriptor type in its high byte and the index in its low byte: 0x0302
    // asks for type 3, index 2, which is strings[2].
    auto type = static_cast<std::uint8_t>(setup.value >> 8);
    auto index = static_cast<std::uint8_t>(setup.value);
    switch (type) {
    case 0x01: return Reply(descriptors_.device, setup.length);
    case 0x02: return index == 0 ? Reply(descriptors_.configuration, setup.length) : kStall;
    case 0x03:
        return index < descriptors_.strings.size() ? Reply(descriptors_.strings[index], setup.length)
                                                   : kStall;
    default: return kStall;
    }
}

ControlReply UsbMassStorage::ClassRequest(const SetupPacket &setup)
{
    switch (setup.request) {
    case kGetMaxLun:
        if (settings_.stallGetMaxLun || setup.length < 1) {
            return kStall;
        }
        // The answer is the highest LUN and not the number of units: one unit gives 0, sixteen
        // give 15.
        return {Handshake::Ack, {static_cast<std::uint8_t>(units_.size() - 1)}};
    case kMassStorageReset:
        // The reset carries no value and no data stage, so a request with either is stalled and
        // leaves the transport as it was.
        if (setup.value != 0 || setup.length != 0) {
            return kStall;
        }
        transport_.Reset();
        return {};
    default:
        return kStall;
    }
}

Handshake UsbMassStorage::BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet)
{
    return endpoint == kBulkOutEndpoint ? transport_.Out(packet, TransactionTime()) : Handshake::Stall;
}

standin::usb::InPacket UsbMassStorage::BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> room)
{
    if (endpoint != kBulkInEndpoint) {
        return {Handshake::Stall, 0};
    }
    return transport_.In(room, TransactionTime());
}

}  // namespace device
