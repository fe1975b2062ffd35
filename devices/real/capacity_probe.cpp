/*
 * Asks logical unit 0 of a mass-storage device for its size with one SCSI command, sent over
 * synchronous libusb bulk transfers. ProbeCapacity finds the interface's two bulk endpoints first,
 * then repeats the exchange until an attempt passes its checks or the attempts run out. A failure
 * comes back as nullopt without a reason, and no state is kept between calls.
 */
#include "devices/real/capacity_probe.h"

#include <libusb.h>

#include <algorithm>
#include <array>

#include "scsitext/big_endian.h"

namespace realusb {
namespace {

constexpr unsigned kTimeoutMs = 2000;
constexpr std::uint8_t kReadCapacity10 = 0x25;
// A unit that has just been reset reports UNIT ATTENTION once, or is becoming ready.
constexpr int kAttempts = 3;

struct BulkPipes {
    std::uint8_t in = 0;
    std::uint8_t out = 0;
};

// Looks only at alternate setting 0 of the active configuration. Zero marks a pipe not found,
// which works because endpoint 0 is the control endpoint and never a bulk one.
std::optional<BulkPipes> FindPipes(libusb_device_handle *handle, int interface)
{
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != LIBUSB_SUCCESS) {
        return std::nullopt;
    }
    BulkPipes pipes;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface_descriptor &setting = config->interface[i].altsetting[0];
        if (setting.bInterfaceNumber != interface) {
            continue;
        }
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor &endpoint = setting.endpoint[e];
            if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK) {
                ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? pipes.in : pipes.out) =
                    endpoint.bEndpointAddress;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return pipes.in != 0 && pipes.out != 0 ? std::optional(pipes) : std::nullopt;
}

// One READ CAPACITY(10): the command block wrapper (BOT 5.1), 8 bytes of data, the status
// wrapper (BOT 5.2). A stalled data stage is cleared so that the status can still come.
std::optional<Capacity> AskOnce(libusb_device_handle *handle, const BulkPipes &pipes, std::uint32_t tag)
{
    std::array<std::uint8_t, 31> wrapper{'U', 'S', 'B', 'C'};
    for (int i = 0; i < 4; ++i) {
        // The tag is stored lowest byte first: 0xB5C50001 becomes 01 00 C5 B5. Bytes not set here
        // stay zero, among them the logical unit number.
        wrapper[4 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
    }
    wrapper[8] = 8;        // data transfer length
    wrapper[12] = 0x80;    // device to host
    wrapper[14] = 10;      // command length
    wrapper[15] = kReadCapacity10;
    int moved = 0;
    if (libusb_bulk_transfer(handle, pipes.out, wrapper.data(), wrapper.size(), &moved, kTimeoutMs) !=
        LIBUSB_SUCCESS) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 8> data{};
    int read = 0;
    int status = libusb_bulk_transfer(handle, pipes.in, data.data(), data.size(), &read, kTimeoutMs);
    // After a stall the result is nullopt in any case, but reading the status ends this exchange
    // before the next attempt sends its wrapper.
    if (status == LIBUSB_ERROR_PIPE) {
        libusb_clear_halt(handle, pipes.in);
    } else if (status != LIBUSB_SUCCESS) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 13> csw{};
    // The status must be complete, echo this command's tag and report success in byte 12; a short
    // data stage is rejected here too.
    if (libusb_bulk_transfer(handle, pipes.in, csw.data(), csw.size(), &moved, kTimeoutMs) !=
            LIBUSB_SUCCESS ||
        moved != 13 || csw[0] != 'U' || csw[1] != 'S' || csw[2] != 'B' || csw[3] != 'S' ||
        !std::equal(csw.begin() + 4, csw.begin() + 8, wrapper.begin() + 4) || csw[12] != 0 ||
        read != 8) {
        return std::nullopt;
    }
    // The device returns the address of the last block, hence the plus one: 00 00 03 FF 00 00 02
    // 00 gives 1024 blocks of 512 bytes.
    return Capacity{scsitext::ReadBigEndian(data, 0, 4) + 1,
                    static_cast<std::uint32_t>(scsitext::ReadBigEndian(data, 4, 4))};
}

}  // namespace

std::optional<Capacity> ProbeCapacity(libusb_device_handle *handle, int interface)
{
    std::optional<BulkPipes> pipes = FindPipes(handle, interface);
    if (!pipes) {
        return std::nullopt;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Each attempt has its own tag, so a late status from an earlier one fails the comparison.
        if (auto capacity = AskOnce(handle, *pipes, 0xB5C50000u + static_cast<std::uint32_t>(attempt))) {
            return capacity;
        }
    }
    return std::nullopt;
}

}  // namespace realusb
