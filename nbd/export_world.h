// The world around the driver, built for serving one unit: the verifier's recorder, the
// driver (compiled-in, or the loaded file), sim's World booted from DriverEntry with the
// class-driver model's bring-up, the trace, and the scripted faults armed. It ends in the
// World's own order and hands back what the end found. Loaded driver files are contained from
// before the world is built until it is down: a fault or a spin in one ends the process with
// a stop report, as in the simulator.
// Runs on: the thread nbdkit calls after_fork and cleanup on, which is then the world's driving
// thread, at PASSIVE_LEVEL; the stop handler on the containment's reporting thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "classdriver/class_driver.h"
#include "nbd/startup.h"
#include "platform/loader/driver_containment.h"
#include "platform/runtime/verifier.h"
#include "world/trace.h"
#include "world/usb_monitor.h"
#include "world/world.h"

namespace nbd {

class ExportWorld {
public:
    // Builds and boots; throws StartError when the driver or the exported unit does not come
    // up. `onStop` is given a loaded driver file's stop report before the process ends.
    ExportWorld(Startup startup, standin::DriverContainment::StopHandler onStop);
    ~ExportWorld();
    ExportWorld(const ExportWorld &) = delete;
    ExportWorld &operator=(const ExportWorld &) = delete;

    classdriver::ClassDriver &ClassDriver() { return world_->ClassDriver(); }
    // The exported unit's place in the class driver's list, and what bring-up learnt of it.
    std::size_t UnitIndex() const { return unitIndex_; }
    const classdriver::UnitInfo &Unit() const;
    // Whether the export may write the unit: not a write-protected one, nor a real device
    // without allow-writes=true.
    bool Writable() const;
    // "LUN 0: BULKSCSI Emulated Stick 1.00, disk, 131072 blocks of 512 bytes (64.0 MiB), ..."
    std::string Description() const;

    // Makes the units' writes durable; throws device::StoreError.
    void Flush();
    // What the verifier has found since the last call, one line each.
    std::vector<std::string> NewFindings();
    // Takes the world down: what could not be finished and what the verifier found on the way
    // (leaks included), one line each. Once; the destructor calls it if nobody did.
    std::vector<std::string> End();

private:
    std::size_t FindUnit() const;

    Startup startup_;  // holds the driver file and the trace's file: both outlive the world
    std::unique_ptr<standin::DriverContainment> containment_;  // and so does this
    std::atomic<bool> stop_{false};
    standin::VerifierRecorder recorder_;
    std::unique_ptr<sim::Trace> trace_;
    // Before the world: it hears the bus from the hub's enumeration to the stick's removal.
    sim::UsbMonitor usbMonitor_;
    std::unique_ptr<sim::World> world_;
    std::size_t unitIndex_ = 0;
    std::size_t findingsTold_ = 0;
};

}  // namespace nbd
