// The host's side of the bulk-only transport, played against the emulated USB device packet by
// packet, as a host controller would: a CBW out, the data stage, the CSW in (after clearing a
// stall on the way). What each stage met is kept for the test to check.
// Runs on: the test's thread, which plays the host controller and calls the device itself (no
// bus between), at PASSIVE_LEVEL.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "devices/emulated/usb_mass_storage.h"

namespace device::test {

using Bytes = std::vector<std::uint8_t>;

struct Csw {
    std::uint32_t signature = 0;
    std::uint32_t tag = 0;
    std::uint32_t residue = 0;
    std::uint8_t status = 0;
};

struct Exchange {
    std::uint32_t moved = 0;       // data-stage bytes that got through
    bool dataStalled = false;      // the data stage ended in a stall
    Bytes dataIn;                  // what the device sent
    std::optional<Csw> csw;        // none when the status stage stalled too
};

enum class HostDirection { None, In, Out };

class BulkOnlyHost {
public:
    explicit BulkOnlyHost(UsbMassStorage &device, std::uint16_t packet = 512)
        : device_(device), packet_(packet) {}

    static Bytes Cbw(std::uint32_t tag, std::uint32_t length, HostDirection direction,
                     std::uint8_t lun, const Bytes &cdb);

    // The whole exchange; `out` is the data-out stage's bytes (its size is the length).
    Exchange Run(const Bytes &cdb, HostDirection direction, std::uint32_t length,
                 const Bytes &out = {}, std::uint8_t lun = 0);
    standin::usb::Handshake SendCbw(const Bytes &cbw);
    // Reset recovery (BOT 5.3.4): the class reset, then clear halt on both endpoints.
    void ResetRecovery();

private:
    void ClearHalt(std::uint8_t endpoint);
    std::optional<Csw> ReadCsw();

    UsbMassStorage &device_;
    std::uint16_t packet_;
    std::uint32_t tag_ = 1;
};

}  // namespace device::test
