// A device's capacity asked of it directly, for the list of candidates: READ CAPACITY(10) of
// logical unit 0 in one Bulk-Only exchange on an interface the caller has claimed. It reads
// nothing of the medium and writes nothing.
// Runs on: the driving thread, as the candidates are listed; no IRQL: outside the kernel model.
#pragma once

#include <cstdint>
#include <optional>

struct libusb_device_handle;

namespace realusb {

struct Capacity {
    std::uint64_t blocks = 0;
    std::uint32_t blockSize = 0;
};

// nullopt when the device does not say (no medium, a failed exchange).
std::optional<Capacity> ProbeCapacity(libusb_device_handle *handle, int interface);

}  // namespace realusb
