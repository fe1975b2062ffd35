// The emulated USB mass-storage device, as the USB bus meets it: its descriptors, the standard
// requests of its default pipe, the class's two requests (GET MAX LUN and the Bulk-Only Mass
// Storage Reset), and its bulk endpoints, behind which the bulk-only transport carries SCSI
// commands to its units.
// Runs on: the thread that submits the transfer to the bus, at its IRQL.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "devices/emulated/bulk_only_device.h"
#include "devices/emulated/usb_descriptors.h"
#include "devices/emulated/usb_disk.h"
#include "platform/runtime/completion_scheduler.h"
#include "platform/usb/usb_function.h"

namespace device {

// A bulk-only device addresses logical units 0 to 15.
inline constexpr std::size_t kMaxUsbUnits = 16;

struct MassStorageSettings {
    UsbIdentity identity;
    std::uint16_t bulkPacket = 512;  // 64 at full speed
    // A device with one unit may stall GET MAX LUN (BOT 3.2).
    bool stallGetMaxLun = false;
};

class UsbMassStorage final : public standin::usb::UsbFunction {
public:
    // Throws std::invalid_argument for no units or more than kMaxUsbUnits. The clock gives
    // the units their time.
    UsbMassStorage(std::vector<std::unique_ptr<UsbDisk>> units, const standin::CompletionScheduler &clock,
                   MassStorageSettings settings = {});

    standin::usb::ControlReply Control(const standin::usb::SetupPacket &setup,
                                       std::span<const std::uint8_t> data) override;
    standin::usb::Handshake BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet) override;
    standin::usb::InPacket BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> room) override;
    // Its bulk transactions run at the bus's time from then on.
    void PacketAt(Time at) override { packetAt_ = at; }

    std::size_t UnitCount() const { return units_.size(); }
    // Throws std::out_of_range for a unit that does not exist.
    UsbDisk &Unit(std::size_t lun) const;
    BulkOnlyDevice &Transport() { return transport_; }
    const UsbDescriptors &Descriptors() const { return descriptors_; }
    // The clock the units run on: the time to pass to UsbDisk::Load.
    Time Now() const { return clock_.Now(); }
    // Makes every unit's writes durable; throws StoreError.
    void Flush();

private:
    standin::usb::ControlReply Standard(const standin::usb::SetupPacket &setup);
    standin::usb::ControlReply Descriptor(const standin::usb::SetupPacket &setup) const;
    standin::usb::ControlReply ClassRequest(const standin::usb::SetupPacket &setup);

    std::vector<std::unique_ptr<UsbDisk>> units_;
    // When a bulk transaction runs: the bus's packet time, or the clock's for a caller that
    // does not say.
    Time TransactionTime() const { return packetAt_ ? *packetAt_ : clock_.Now(); }

    const standin::CompletionScheduler &clock_;
    std::optional<Time> packetAt_;
    MassStorageSettings settings_;
    UsbDescriptors descriptors_;
    BulkOnlyDevice transport_;
};

}  // namespace device
