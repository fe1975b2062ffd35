/*
 * Turns bus events into a pcap stream of usbmon records. The constructor writes the 24-byte file
 * header; after that, Record builds one record per event and appends it behind a 16-byte packet
 * header. Building a record touches no shared state, so the mutex covers only the stream, which
 * keeps a packet header next to its record when threads compete. Record does not check its writes:
 * a failure stays in the stream's state until Flush sees it and throws.
 */
#include "platform/usb/usbmon_capture.h"

#include <cerrno>
#include <stdexcept>

namespace standin::usb {
namespace {

constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond timestamps
constexpr std::uint32_t kLinkTypeUsbLinuxMmapped = 220;
constexpr std::uint32_t kSnapLength = 0x40000;
constexpr std::size_t kHeaderBytes = 64;
constexpr std::uint32_t kUrbDirectionIn = 0x0200;  // Linux's URB_DIR_IN transfer flag

// Writes the least significant byte first whatever the host's own order, over as many bytes as the
// argument's type has. Callers therefore cast to the width of the field, and the vector must
// already reach at + sizeof(Integer).
template <typename Integer>
void Put(std::vector<std::uint8_t> &bytes, std::size_t at, Integer value)
{
    for (std::size_t i = 0; i < sizeof(Integer); ++i) {
        // Widening to 64 bits extends the sign, so a negative errno keeps its two's complement
        // bytes: -32 is stored as E0 FF FF FF.
        bytes[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

// How usbmon reports an ending: 0, or the negative errno Linux's host controllers give.
std::int32_t ErrnoOf(const TransferEvent &event)
{
    if (event.stage == TransferEvent::Stage::Submitted) {
        return -EINPROGRESS;
    }
    switch (event.status) {
    case USBD_STATUS_SUCCESS: return 0;
    case USBD_STATUS_STALL_PID: return -EPIPE;
    case USBD_STATUS_XACT_ERROR: return -EPROTO;
    case USBD_STATUS_TIMEOUT: return -ETIMEDOUT;
    case USBD_STATUS_CANCELED: return -ENOENT;
    case USBD_STATUS_DEVICE_GONE: return -ESHUTDOWN;
    default: return -EIO;
    }
}

struct Stamp {
    std::int64_t seconds;
    std::int32_t microseconds;
};

// The event's time is an offset from `origin`, so the two are added before splitting: 1,500,000
// microseconds since the epoch become 1 s and 500,000.
Stamp StampOf(const TransferEvent &event, std::chrono::system_clock::time_point origin)
{
    auto wall = origin + std::chrono::duration_cast<std::chrono::system_clock::duration>(event.at);
    auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
    return {sinceEpoch / 1'000'000, static_cast<std::int32_t>(sinceEpoch % 1'000'000)};
}

}  // namespace

std::vector<std::uint8_t> UsbmonRecord(const TransferEvent &event, std::chrono::system_clock::time_point origin)
{
    bool submitted = event.stage == TransferEvent::Stage::Submitted;
    bool withSetup = submitted && event.setup.has_value();
    // The zero fill is the value of whatever is not set below, such as offsets 48 to 55, and 40 to
    // 47 when there is no setup packet.
    std::vector<std::uint8_t> record(kHeaderBytes + event.data.size(), 0);
    Stamp stamp = StampOf(event, origin);
    Put(record, 0, event.id);
    record[8] = submitted ? 'S' : 'C';
    record[9] = static_cast<std::uint8_t>(event.type);
    record[10] = event.endpoint;
    record[11] = event.address;
    Put(record, 12, kBusNumber);
    // Zero here says that the setup bytes at 40 are present; a character says they are not. The
    // data flag that follows works the same way, its character giving the direction.
    record[14] = withSetup ? 0 : '-';
    record[15] = !event.data.empty() ? 0 : (event.In() ? '<' : '>');
    Put(record, 16, stamp.seconds);
    Put(record, 24, stamp.microseconds);
    Put(record, 28, ErrnoOf(event));
    Put(record, 32, event.length);
    // Counts the bytes that really follow the header; event.length, just before it, is stored as
    // given and need not be equal.
    Put(record, 36, static_cast<std::uint32_t>(event.data.size()));
    if (withSetup) {
        const SetupPacket &setup = *event.setup;
        record[40] = setup.requestType;
        record[41] = setup.request;
        Put(record, 42, setup.value);
        Put(record, 44, setup.index);
        Put(record, 46, setup.length);
    }
    Put(record, 56, event.In() ? kUrbDirectionIn : 0u);
    std::copy(event.data.begin(), event.data.end(), record.begin() + kHeaderBytes);
    return record;
}

UsbmonCapture::UsbmonCapture(const std::filesystem::path &path, std::chrono::system_clock::time_point origin)
    : path_(path), origin_(origin), out_(path, std::ios::binary | std::ios::trunc)
{
    std::vector<std::uint8_t> header(24, 0);
    Put(header, 0, kPcapMagic);
    Put(header, 4, std::uint16_t{2});
    Put(header, 6, std::uint16_t{4});
    Put(header, 16, kSnapLength);
    Put(header, 20, kLinkTypeUsbLinuxMmapped);
    out_.write(reinterpret_cast<const char *>(header.data()), static_cast<std::streamsize>(header.size()));
    // A failed open also shows here, because writing to a stream that did not open leaves it
    // failed.
    if (!out_) {
        throw std::runtime_error("cannot write the USB capture '" + path.string() +
                                 "': name a file in a folder that exists and is writable");
    }
}

void UsbmonCapture::Record(const TransferEvent &event)
{
    std::vector<std::uint8_t> record = UsbmonRecord(event, origin_);
    Stamp stamp = StampOf(event, origin_);
    std::vector<std::uint8_t> packetHeader(16, 0);
    Put(packetHeader, 0, static_cast<std::uint32_t>(stamp.seconds));
    Put(packetHeader, 4, static_cast<std::uint32_t>(stamp.microseconds));
    // Captured and original length are the same, as nothing is cut: a 31-byte wrapper gives 64 +
    // 31 = 95 in both.
    Put(packetHeader, 8, static_cast<std::uint32_t>(record.size()));
    Put(packetHeader, 12, static_cast<std::uint32_t>(record.size()));
    std::lock_guard<std::mutex> lock(mutex_);
    out_.write(reinterpret_cast<const char *>(packetHeader.data()), static_cast<std::streamsize>(packetHeader.size()));
    out_.write(reinterpret_cast<const char *>(record.data()), static_cast<std::streamsize>(record.size()));
}

void UsbmonCapture::Flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    out_.flush();
    if (!out_) {
        throw std::runtime_error("the USB capture '" + path_.string() + "' could not be written out: "
                                 "make room on its file system");
    }
}

}  // namespace standin::usb
