/*
 * Forwards transactions to the emulated device unless the test has set a handshake to give in its
 * place. The counters go up before that choice, so they include transactions the device never saw.
 */
#include "tests/companion/flaky_link.h"

namespace bulkscsi::test {
namespace {

constexpr std::uint8_t kMassStorageReset = 0xFF;
constexpr std::uint8_t kConfigurationDescriptor = 0x02;

}  // namespace

using standin::usb::ControlReply;
using standin::usb::Handshake;

ControlReply FlakyLink::Control(const standin::usb::SetupPacket &setup, std::span<const std::uint8_t> data)
{
    bool reset = setup.request == kMassStorageReset;
    classResets += reset ? 1 : 0;
    clearHalts += setup.request == standin::usb::kClearFeature ? 1 : 0;
    // Checked first, so control overrides classReset when both are set.
    if (control) {
        return {*control, {}};
    }
    if (reset && classReset) {
        return {*classReset, {}};
    }
    ControlReply reply = device_.Control(setup, data);
    if (setup.request == standin::usb::kGetDescriptor && setup.value >> 8 == kConfigurationDescriptor) {
        for (auto [at, value] : configurationChanges) {
            // A short read may end before the offset: a 9-byte reply leaves a change at offset 22
            // unapplied, and the full read takes it.
            if (at < reply.data.size()) {
                reply.data[at] = value;
            }
        }
    }
    return reply;
}

Handshake FlakyLink::BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet)
{
    ++bulkTransactions;
    return bulk ? *bulk : device_.BulkOut(endpoint, packet);
}

standin::usb::InPacket FlakyLink::BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> room)
{
    ++bulkTransactions;
    if (bulk) {
        return {*bulk, 0};
    }
    // Reached only while bulk is unset, so a set failure does not use up the NAKs.
    if (naksIn != 0) {
        --naksIn;
        return {standin::usb::Handshake::Nak, 0};
    }
    return device_.BulkIn(endpoint, room);
}

}  // namespace bulkscsi::test
