// Everything a run needs around the driver, built in the order the platform needs it and taken
// down in the order that lets every request come back: a kernel session, the port driver model,
// the world's time (real or virtual: world/world_time.h), the emulated stick with its units
// behind the completion gate, the driver booted from its DriverEntry (the compiled-in driver's,
// or a loaded driver file's), and the class-driver model.
//
// Runs on: built, booted, finished and taken down on the driving thread (the simulator's main
// thread; the export's nbdkit thread in after_fork and cleanup), at PASSIVE_LEVEL; At's actions
// on the world's clock (docs/time.md).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classdriver/class_driver.h"
#include "companion/entry.h"
#include "devices/emulated/completion_gate.h"
#include "devices/emulated/usb_stick.h"
#include "platform/usb/usbmon_capture.h"
#include "platform/kernel/session.h"
#include "platform/scsiport/driver_boot.h"
#include "platform/scsiport/port_driver.h"
#include "devices/real/real_device.h"
#include "world/corrupting_store.h"
#include "world/world_time.h"
#include "standin/kernel.h"

namespace sim {

struct UnitPlan {
    device::UnitKind kind = device::UnitKind::Disk;
    std::uint64_t bytes = 0;  // of an in-memory medium
    std::optional<std::filesystem::path> image;
    bool readOnly = false;
    bool removable = false;  // a disk's medium; a CD-type unit's always is
};

struct WorldPlan {
    std::vector<UnitPlan> units;  // of the emulated device
    // A real device in its place, and whether the run may write it.
    std::optional<realusb::DeviceChoice> realDevice;
    bool allowWrites = false;
    standin::usb::BusSpeed speed = standin::usb::BusSpeed::Instant;
    standin::usb::TransferObserver usbObserver;  // from the hub's enumeration on
    std::optional<std::filesystem::path> usbCapture;  // the bus as a usbmon capture file
    bool virtualClock = false;
    standin::PortProfile profile = standin::PortProfile::Nt();
    classdriver::ClassDriverSettings classDriver;
    PDRIVER_INITIALIZE driverEntry = &DriverEntry;  // the driver to boot
    PDRIVER_INITIALIZE companionEntry = &UsbCompanionDriverEntry;  // the stick's companion
};

// Makes each unit of the plan and lets it go again, starting no thread: what the World's
// constructor would throw for the units, it throws here. Returns each unit's blocks.
std::vector<std::uint64_t> CheckUnits(const WorldPlan &plan);

class World {
public:
    // Throws device::StoreError for an image it cannot use, std::invalid_argument for a
    // medium a unit cannot have, realusb::UsbError for a real device it cannot take and
    // std::runtime_error for a capture file it cannot make; nothing has been written then but
    // that file.
    explicit World(const WorldPlan &plan);
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // DriverEntry, then the class driver's bring-up of the units found, every SRB of it seen
    // by the observer; the reason when no unit came up.
    // The reset observer hears of each bus reset the port driver makes for a late request, the
    // routine observer of each miniport routine it calls from the class driver's bring-up on.
    std::optional<std::string> Boot(classdriver::SrbObserver observer,
                                     standin::PortAdapter::ResetObserver resets = nullptr,
                                     standin::PortAdapter::RoutineObserver routines = nullptr);

    standin::PortDriver &Port() { return time_->Port(); }
    // The emulated USB mass-storage device on the bus (nullptr with a real one), the real one
    // (nullptr with an emulated one), and the stick around either.
    device::UsbMassStorage *Emulated() { return stick_->Emulated() ? &stick_->Device() : nullptr; }
    realusb::RealDevice *Real() { return realDevice_.get(); }
    // The commands that reached the device: the command block wrappers it took.
    std::uint64_t UsbCommands();
    device::UsbStick &Stick() { return *stick_; }
    device::CompletionGate &Gate() { return *gate_; }
    CorruptingStore &Corruption(unsigned lun) { return *corruption_.at(lun); }
    // Only after Boot succeeded.
    classdriver::ClassDriver &ClassDriver() { return *classDriver_; }

    // Runs the action this long from now on the world's clock; after Finish, not at all.
    void At(std::chrono::microseconds delay, std::function<void()> action);

    // The end of a run: the companion answers again, every SRB given up on comes back, the
    // class driver shuts down (each disk asked to write back its cache), and the units' writes
    // and the capture are made durable. Returns what could not be finished.
    std::optional<std::string> Finish();

private:
    void BuildStick(const WorldPlan &plan);

    WorldPlan plan_;
    std::unique_ptr<standin::KernelSession> session_;
    std::unique_ptr<WorldTime> time_;
    std::unique_ptr<device::CompletionGate> gate_;
    std::unique_ptr<standin::usb::UsbmonCapture> capture_;
    std::vector<CorruptingStore *> corruption_;  // owned by the units
    std::unique_ptr<realusb::RealDevice> realDevice_;
    std::unique_ptr<device::UsbStick> stick_;
    std::unique_ptr<classdriver::ClassDriver> classDriver_;
    std::shared_ptr<std::atomic<bool>> armed_ = std::make_shared<std::atomic<bool>>(true);
    bool finished_ = false;
    standin::DriverBoot boot_;
};

}  // namespace sim
