// A fake of the USB driver stack below the companion, Fuchsia fake-DDK style: a PDO whose URBs
// the test scripts one transfer at a time. It answers the configuration's standard requests
// itself (descriptors from the device it plays, select configuration, reset and abort pipe, the
// class's GET MAX LUN and reset), takes each bulk transfer's answer from the script (a pipe's transfers in order: one sent
// behind a held transfer waits for it), and keeps
// every URB as the companion sent it, for the test to read as a story of calls.
// Runs on: its dispatch routine on the companion's sending thread (the test's, or one it starts),
// at PASSIVE_LEVEL; the script, the reads and Release (which ends a held transfer and what waited
// behind it) on the test's thread, at PASSIVE_LEVEL; its lock makes both safe.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/kernel/host_driver.h"
#include "standin/usb.h"

namespace bulkscsi::test {

using Bytes = std::vector<std::uint8_t>;

// The pipe handles the fake gives the bulk endpoints.
inline const USBD_PIPE_HANDLE kBulkInPipe = reinterpret_cast<USBD_PIPE_HANDLE>(0x81);
inline const USBD_PIPE_HANDLE kBulkOutPipe = reinterpret_cast<USBD_PIPE_HANDLE>(0x02);

// How one bulk transfer ends: with a status and, for IN, the device's bytes (they count as moved
// however it ends); or held pending until the test or an abort pipe ends it.
struct Answer {
    Answer(USBD_STATUS ending = USBD_STATUS_SUCCESS, Bytes bytes = {})
        : status(ending), data(std::move(bytes)) {}

    USBD_STATUS status;
    Bytes data;
    // The bytes of an OUT transfer the device took before it ended: all of them when it ended
    // well, none otherwise, unless this says.
    static constexpr ULONG kAsItEnded = 0xFFFFFFFF;
    ULONG taken = kAsItEnded;
    bool hold = false;
    bool answersLastCbw = false;  // a CSW whose tag is set to the last CBW's as it is read
};

// One URB as the companion sent it.
struct SeenUrb {
    USHORT function = 0;
    USBD_PIPE_HANDLE pipe = nullptr;  // bulk, reset and abort
    ULONG length = 0;                 // the transfer length asked
    Bytes sent;                       // what a bulk or control OUT transfer carried
    UCHAR request = 0;                // class requests
    UCHAR descriptorType = 0;         // descriptor requests
    ULONG maximumTransferSize = 0;    // select configuration: the first pipe's
    USHORT configurationInterface = 0xFFFF;  // select configuration: the interface, or none
};

// The configuration descriptor of a bulk-only mass-storage device (or, with another class, of
// a device that is not one).
Bytes BulkOnlyConfiguration(std::uint8_t interfaceClass = 0x08);

class ScriptedBus {
public:
    explicit ScriptedBus(Bytes configuration = BulkOnlyConfiguration());
    ~ScriptedBus();

    PDEVICE_OBJECT Pdo() const { return pdo_; }
    // GET MAX LUN's answer, or a stall.
    void AnswerMaxLun(std::optional<std::uint8_t> maxLun);
    void Queue(Answer answer);
    // A CSW: the signature, the tag of the command the companion sent last, and this verdict.
    void QueueCsw(std::uint8_t status, std::uint32_t residue = 0);
    // Ends the oldest held transfer: an OUT transfer that ends well has moved all its bytes,
    // anything else none. What was sent behind it on its pipe then takes its turn, or, after a
    // failure, ends without reaching the device. False when none is held.
    bool Release(USBD_STATUS status);
    std::size_t Held() const;

    std::vector<SeenUrb> Seen() const;
    void ForgetSeen();
    // The tag of the last CBW the companion sent.
    std::uint32_t LastTag() const;

private:
    struct HeldTransfer {
        PIRP irp;
        PURB urb;
    };

    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS NTAPI AgreeToPnp(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS Submit(PIRP irp, PURB urb);
    USBD_STATUS Control(PURB urb, SeenUrb &seen);
    NTSTATUS Bulk(PIRP irp, PURB urb, SeenUrb &seen);
    NTSTATUS AnswerBulk(PIRP irp, PURB urb);
    void EndWaitingBehind(USBD_PIPE_HANDLE pipe, USBD_STATUS ended);
    void AbortHeld(USBD_PIPE_HANDLE pipe);
    static NTSTATUS Finish(PIRP irp, PURB urb, USBD_STATUS status);

    standin::HostDriver driver_;
    PDEVICE_OBJECT pdo_ = nullptr;
    Bytes device_;
    Bytes configuration_;

    mutable std::mutex mutex_;
    std::optional<std::uint8_t> maxLun_ = 0;
    std::deque<Answer> script_;
    std::deque<HeldTransfer> held_;
    std::deque<HeldTransfer> waiting_;  // behind a held transfer on their pipe, not yet answered
    std::vector<SeenUrb> seen_;
    std::uint32_t lastTag_ = 0;
};

}  // namespace bulkscsi::test
