// The platform's USB side for one device port: the host controller, the hub that enumerates a
// device plugged into the port, and the USB driver stack's physical device object (PDO) that a
// client driver attaches above. The PDO answers IOCTL_INTERNAL_USB_SUBMIT_URB with the URB
// functions a client uses: descriptors from the device, select configuration, bulk transfers,
// class requests to an interface, reset pipe (with clear stall) and abort pipe. Each transfer
// runs against the device packet by packet and completes after its time on the bus, on the
// scheduler; the verifier flags URB misuse (docs/verifier.md).
// Runs on: a transfer's packets move on the submitting thread; it completes on the thread its
// scheduler runs completions on (docs/time.md), at that thread's IRQL.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/completion_scheduler.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/host_driver.h"
#include "platform/usb/bus_timing.h"
#include "platform/usb/transfer_event.h"
#include "platform/usb/usb_function.h"
#include "standin/usb.h"

namespace standin::usb {

// A device that does not answer a control transfer is given up after this long (USB 2.0
// 9.2.6.4 allows a device 5 s for a request).
inline constexpr std::chrono::seconds kControlTimeout{5};

// "URB 0x... (function 0x0009) in IRP 0x...": how the verifier names a request.
std::string DescribeUrb(PIRP irp, PURB urb);

class UsbBus {
public:
    // The controller's latency: bus_timing.h.
    UsbBus(CompletionScheduler &scheduler, BusSpeed speed,
           Duration controllerLatency = Duration::zero());
    // Unplugs the device and deletes its PDO; a client must have detached from it by then.
    ~UsbBus();
    UsbBus(const UsbBus &) = delete;
    UsbBus &operator=(const UsbBus &) = delete;

    BusSpeed Speed() const { return speed_; }
    void SetObserver(TransferObserver observer);

    // The hub meets the device: reads its device and configuration descriptors and strings,
    // gives it its address and makes its PDO. Throws std::runtime_error when a device is
    // plugged in already or this one does not enumerate.
    PDEVICE_OBJECT Plug(UsbFunction &device);
    // The device leaves the cable: every transfer not yet completed ends with
    // USBD_STATUS_DEVICE_GONE, and so does every request after. The PDO stays until the bus goes.
    // A device that answers a transfer with Handshake::Gone has gone already: that transfer and
    // every request after end so at once, and what the bus still held ends here.
    void Unplug();
    PDEVICE_OBJECT PhysicalDevice() const { return pdo_; }

private:
    struct Pipe {
        std::uint8_t endpoint = 0;
        std::uint16_t maxPacket = 0;
        ULONG maxTransfer = 0;
        bool halted = false;
        std::uint64_t haltedBy = 0;  // the transfer whose failure halted it
        // Who sent that transfer, and how many signalled events that thread had seen by then.
        std::thread::id haltSender;
        std::size_t haltSenderSignals = 0;
    };
    // A request the bus has taken and not yet completed. One that reached the device is seen
    // by the observer: submitted as `event` says, completed with what it moved.
    struct Transfer {
        PIRP irp = nullptr;
        PURB urb = nullptr;
        std::thread::id sender;       // the submitting thread
        std::size_t senderSignals = 0;  // the signalled events it had seen when it submitted
        bool onBus = false;
        bool parked = false;  // NAKed, or queued behind one: waits for an abort or the device's going
        // Queued behind this transfer, whose failure halted the pipe: it never reaches the device
        // and ends as that one does, just before it, unless an abort ends it first.
        std::uint64_t behind = 0;
        TransferEvent event;
        USBD_PIPE_HANDLE pipe = nullptr;
        std::uint32_t done = 0;      // bytes moved so far
        PUCHAR buffer = nullptr;     // where the device's data went, for the completion
        Time due{0};                 // when its last packet ends on the bus
    };
    // How a URB function handled a request: the transfer's fate and its bus time.
    struct Outcome {
        Outcome(USBD_STATUS ending = USBD_STATUS_SUCCESS) : status(ending) {}

        USBD_STATUS status;
        std::size_t packets = 0;          // packet slots it took on the bus
        std::optional<Duration> waited;   // completes after this long instead (a time-out)
        bool parked = false;              // held until its pipe is aborted or the device goes
        std::uint64_t behind = 0;         // held until this transfer ends (Transfer::behind)
        std::optional<USBD_PIPE_HANDLE> aborts;  // the pipe whose held transfers it cancels
    };

    static NTSTATUS NTAPI DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS Submit(PIRP irp);
    bool RefuseReuse(PIRP irp, PURB urb);
    NTSTATUS Finish(Transfer transfer, const Outcome &outcome, std::unique_lock<std::mutex> &lock);
    void Complete(Transfer &transfer, USBD_STATUS status);
    // Completes the held transfer if it still is; the bus may have ended it already.
    void CompleteHeld(std::uint64_t id, USBD_STATUS status);
    // Ends the parked and queued transfers of a pipe (an abort), or every held one (the device
    // going).
    void EndHeld(std::optional<USBD_PIPE_HANDLE> parkedOn, USBD_STATUS status);
    // Ends what was queued behind a transfer that halted its pipe, as that one ends.
    void EndQueuedBehind(std::uint64_t id);
    void EndHeldWhere(const std::function<bool(Transfer &)> &ends, USBD_STATUS status);

    // URB functions (bus_requests.cpp), with the lock held.
    Outcome Run(Transfer &transfer);
    Outcome SelectConfiguration(Transfer &transfer);
    Outcome GetDescriptor(Transfer &transfer);
    Outcome ClassInterface(Transfer &transfer);
    Outcome ResetPipe(Transfer &transfer);
    Outcome AbortPipe(Transfer &transfer);
    Outcome BulkTransfer(Transfer &transfer);
    void Enqueue(Transfer &transfer, const Pipe &pipe);
    std::optional<Outcome> QueuedBehind(const Transfer &transfer, const Pipe &pipe) const;
    Outcome MovePackets(Transfer &transfer, Pipe &pipe, PUCHAR buffer, ULONG length);
    Outcome WholeTransfer(Transfer &transfer, Pipe &pipe, const BulkReply &reply);
    USBD_STATUS Failed(Pipe &pipe, Handshake handshake);
    Outcome ControlTransfer(Transfer &transfer, const SetupPacket &setup, PUCHAR buffer,
                            ULONG &length);
    // A finding to report once the lock is let go.
    void Flag(Rule rule, std::string object);
    Pipe *FindPipe(const Transfer &transfer, USBD_PIPE_HANDLE handle);
    bool BufferHolds(const Transfer &transfer, PVOID buffer, ULONG length);
    USBD_STATUS Configure(const Transfer &transfer, PUSBD_INTERFACE_INFORMATION interfaceInfo);

    // The hub's enumeration (enumeration.cpp), with the lock held.
    void Enumerate();
    std::vector<std::uint8_t> HubRequest(std::uint8_t address, const SetupPacket &setup);

    // Stamps the event no earlier than the one before it, then tells the observer.
    void Notify(TransferEvent &event, Time at);
    Time Now() const { return scheduler_.Now(); }

    CompletionScheduler &scheduler_;
    const BusSpeed speed_;
    HostDriver driver_;
    PDEVICE_OBJECT pdo_ = nullptr;

    std::mutex mutex_;
    TransferObserver observer_;
    UsbFunction *device_ = nullptr;
    bool gone_ = false;
    std::vector<std::uint8_t> deviceDescriptor_;
    std::vector<std::uint8_t> configuration_;
    std::map<USBD_PIPE_HANDLE, Pipe> pipes_;  // of the selected configuration
    std::uintptr_t nextHandle_ = 0x1000;
    std::uint64_t nextId_ = 1;
    Time lastEvent_{0};
    FrameSchedule schedule_;
    std::map<std::uint64_t, Transfer> held_;  // taken and not completed, by id
    // Completions the scheduler still has look here first: they may outlive the bus.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::vector<VerifierFinding> findings_;
};

}  // namespace standin::usb
