// The emulated USB stick as the system meets it: the mass-storage device plugged into the USB
// bus model, and the companion USB bulk driver loaded for it by the plug-and-play manager
// (its entry routine, AddDevice, start), so that its interface is there for the adapter driver
// to find. A stick plugged in again is a stick of its own: a new PDO, and a new device of the
// companion. The simulator, the integration tests and the benchmarks run the adapter driver
// against it; pulling it out is a surprise removal and a removal, as on the platform. A device
// of the caller's (a real one) is plugged in and met the same way.
//
// Runs on: made, unplugged and destroyed on the driving thread (an unplug fault: on the thread of
// its time, docs/time.md), at PASSIVE_LEVEL, where the plug-and-play manager's thread runs.
#pragma once

#include <memory>
#include <vector>

#include "companion/entry.h"
#include "devices/emulated/usb_mass_storage.h"
#include "platform/runtime/completion_scheduler.h"
#include "platform/kernel/host_driver.h"
#include "platform/usb/usb_bus.h"

namespace device {

struct UsbStickSettings {
    standin::usb::BusSpeed speed = standin::usb::BusSpeed::Instant;
    // The host controller's latency to a transfer on an idle bus (platform/usb/bus_timing.h).
    standin::Duration controllerLatency{0};
    MassStorageSettings device;  // its bulk packet follows the speed
    // Sees every transfer on the bus from the hub's enumeration on.
    standin::usb::TransferObserver observer;
    // The companion driver the plug-and-play manager loads for the stick: the compiled-in one,
    // or the entry of a loaded bulkusb.sys.
    PDRIVER_INITIALIZE companionEntry = &UsbCompanionDriverEntry;
};

class UsbStick {
public:
    // The bus completes transfers on the scheduler. Throws std::runtime_error naming the step
    // that failed when the device does not enumerate or the companion does not start, and what
    // UsbMassStorage throws for units it cannot have.
    UsbStick(std::vector<std::unique_ptr<UsbDisk>> units, standin::CompletionScheduler &scheduler,
             UsbStickSettings settings = {});
    // The caller's device, which must outlive the stick; settings.device does not apply.
    UsbStick(standin::usb::UsbFunction &device, standin::CompletionScheduler &scheduler,
             UsbStickSettings settings = {});
    // Pulls the stick out if it is still in; then the companion driver and the bus go.
    ~UsbStick();
    UsbStick(const UsbStick &) = delete;
    UsbStick &operator=(const UsbStick &) = delete;

    // The emulated device; only a stick made of units has one.
    UsbMassStorage &Device() { return *device_; }
    bool Emulated() const { return device_ != nullptr; }
    standin::usb::UsbBus &Bus() { return bus_; }
    // The device leaves the bus; the companion is told of the surprise removal and removed.
    void Unplug();
    bool Plugged() const { return plugged_; }

private:
    void Load(standin::usb::UsbFunction &device, UsbStickSettings &settings);

    std::unique_ptr<UsbMassStorage> device_;
    standin::usb::UsbBus bus_;
    standin::HostDriver companion_;
    bool plugged_ = false;
};

}  // namespace device
