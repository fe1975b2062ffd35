// The device side of the USB Mass Storage Class Bulk-Only Transport (BOT 1.0): each command
// block wrapper (CBW) on bulk-out, its data stage, and a command status wrapper (CSW) on bulk-in,
// carried out against the SCSI units behind it. Where the host's expectation (the CBW's length
// and direction) and the command's own data disagree, it answers as the thirteen cases of BOT
// 6.7 say: a stall, a residue, or a phase error. An invalid CBW stalls both pipes until a reset
// recovery. It is driven one packet at a time by the USB function around it.
// Runs on: the thread that submits the transfer to the bus, at its IRQL.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "devices/emulated/data_intent.h"
#include "devices/emulated/request_trace.h"
#include "devices/emulated/usb_disk.h"
#include "platform/usb/usb_function.h"

namespace device {

using Units = std::span<const std::unique_ptr<UsbDisk>>;

inline constexpr std::size_t kCbwBytes = 31;
inline constexpr std::size_t kCswBytes = 13;
inline constexpr std::uint32_t kCbwSignature = 0x43425355;  // "USBC"
inline constexpr std::uint32_t kCswSignature = 0x53425355;  // "USBS"

// CSW status values (BOT 5.2).
inline constexpr std::uint8_t kCommandPassed = 0x00;
inline constexpr std::uint8_t kCommandFailed = 0x01;
inline constexpr std::uint8_t kPhaseError = 0x02;

// Faults of the transport itself, each taken by the next command it can hit.
enum class TransportFault {
    Stall,            // the command's data stage stalls and its CSW reports it failed
    TransferError,    // the first packet of the data stage gets no handshake
    BadCswSignature,  // the CSW carries a wrong signature
    WrongCswTag,      // the CSW answers another command's tag
    PhaseError,       // the CSW reports a phase error
    NoAnswer,         // the device NAKs everything from the next CBW until a reset recovery
};

class BulkOnlyDevice {
public:
    using Handshake = standin::usb::Handshake;
    using InPacket = standin::usb::InPacket;
    // Called with each command as its CSW goes out.
    using Observer = std::function<void(const RequestTrace &)>;

    // The units answer LUNs 0 to units.size() - 1; packet is the bulk endpoints' packet size.
    BulkOnlyDevice(Units units, std::uint16_t packet);

    Handshake Out(std::span<const std::uint8_t> packet, Time now);
    InPacket In(std::span<std::uint8_t> room, Time now);
    // Bulk-Only Mass Storage Reset (BOT 3.1): ready for the next CBW; stalls stay until cleared.
    void Reset();
    // CLEAR_FEATURE(ENDPOINT_HALT) on a bulk endpoint; false for an endpoint it does not have.
    bool ClearHalt(std::uint8_t endpoint);

    void Inject(TransportFault fault);
    void SetObserver(Observer observer);
    // Valid CBWs taken since the device was made.
    std::uint64_t Commands() const;

private:
    enum class Phase { Command, DataIn, DataOut, Status, NeedsReset };
    struct Cbw {
        std::uint32_t tag = 0;
        std::uint32_t length = 0;
        bool in = false;
        std::uint8_t lun = 0;
        std::vector<std::uint8_t> cdb;
    };

    bool Take(TransportFault fault);
    bool TakeDataFault(TransportFault fault);
    Handshake AcceptCbw(std::span<const std::uint8_t> packet, Time now);
    void Plan(Time now);
    void PlanIn(const DataIntent &intent, Time now);
    void PlanOut(const DataIntent &intent, Time now);
    CommandResult Execute(std::span<std::uint8_t> data, DataDirection direction, Time now);
    void Conclude(std::uint8_t status, std::uint32_t residue, Condition condition);
    InPacket SendData(std::span<std::uint8_t> room);
    Handshake ReceiveData(std::span<const std::uint8_t> packet, Time now);
    InPacket SendStatus(std::span<std::uint8_t> room, Time now);

    Units units_;
    const std::uint16_t packet_;
    mutable std::mutex mutex_;
    Phase phase_ = Phase::Command;
    bool inHalted_ = false;
    bool outHalted_ = false;
    bool silent_ = false;
    std::vector<TransportFault> faults_;
    std::vector<bool> transportSense_;  // per unit: REQUEST SENSE reports a hardware error next

    Cbw cbw_;
    Time started_{0};
    std::vector<std::uint8_t> data_;  // to send, or received
    std::size_t moved_ = 0;           // of data_
    std::size_t hostSent_ = 0;        // bytes of the data-out stage the host sent
    std::uint64_t intendedOut_ = 0;   // what the command means to write
    bool stallAfterData_ = false;
    bool dropNextData_ = false;
    std::array<std::uint8_t, kCswBytes> csw_{};
    Condition condition_ = Condition::Good;
    std::optional<std::uint32_t> information_;  // the failing block the unit named, if any
    std::uint64_t commands_ = 0;
    Observer observer_;
};

}  // namespace device
