// One run of the simulator, from its options to its report: the world built, the driver
// booted, the faults armed, the verify workload run, and the world taken down, with every
// verifier finding of the way, the kernel session's leak check included.
// Runs on: the simulator's main thread (the driving thread), at PASSIVE_LEVEL; the report so far
// also on the containment's reporting thread, under its lock, when a driver file stops.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>

#include "devices/emulated/backing_store.h"
#include "platform/runtime/verifier.h"
#include "platform/loader/driver_containment.h"
#include "world/driver_files.h"
#include "world/image_lock.h"
#include "simulator/medium_errors.h"
#include "simulator/options.h"
#include "simulator/progress.h"
#include "simulator/report.h"
#include "simulator/statistics.h"
#include "world/usb_monitor.h"
#include "world/world.h"

namespace sim {

class Simulation {
public:
    // Loads the driver file, if one is given, locks the image, checks the units and the faults'
    // blocks, and builds the world. Throws
    // standin::DriverImageError for a driver file that cannot run, device::StoreError for
    // an image another run holds, or it or std::invalid_argument when a medium cannot be made
    // or a fault names blocks outside its unit, std::runtime_error when the USB capture file
    // cannot be made; nothing has been written then.
    Simulation(const SimOptions &options, const std::atomic<bool> &stop);
    ~Simulation();
    Simulation(const Simulation &) = delete;
    Simulation &operator=(const Simulation &) = delete;

    // Prints the report so far, with the stop report in it, when a loaded driver file faults
    // or runs too long; the process then ends with exit status 1. It runs on another thread
    // while the run stands still.
    using StopPrinter = std::function<void(const RunReport &soFar)>;

    // Once. The trace, when given, gets a line per SRB and per command the device answered,
    // and one per USB transfer with --trace-usb.
    RunReport Run(std::ostream *trace, ProgressBar &progress, StopPrinter printStop);

private:
    // What the run has found so far (heading, units, SRB counts, medium errors, findings): the
    // end of the run reads it, and so does a stop report from another thread.
    RunReport ReportSoFar() const;
    void AddCounts(RunReport &report) const;
    template <typename Step>
    void SoFar(Step step) const
    {
        std::lock_guard<std::mutex> lock(soFarMutex_);
        step();
    }

    RunReport Heading() const;
    void RunWorkload(RunReport &report, ProgressBar &progress);
    void Describe(RunReport &report) const;
    std::vector<UnitReference> References() const;
    std::string MediumOf(unsigned lun) const;
    std::optional<std::string> ReferenceMismatch(const RunReport &report) const;

    SimOptions options_;
    const std::atomic<bool> &stop_;
    // Before the world, so that it hears the world's teardown.
    standin::VerifierRecorder recorder_;
    // Before the world, and so after it: the drivers' code runs until the world is down.
    DriverFiles driverFiles_;
    // Before the world: it hears the bus from the hub's enumeration to the stick's removal.
    UsbMonitor usbMonitor_;
    // Held from before the image is opened until after it is closed.
    std::unique_ptr<ImageLock> imageLock_;
    // The image as it was, for blocks the run has not written.
    std::shared_ptr<device::ImageFileStore> initialImage_;
    // What unit 0 held before the run, by --image-reference.
    std::shared_ptr<device::ImageFileStore> reference_;
    std::unique_ptr<World> world_;
    // SoFar guards the first two.
    mutable std::mutex soFarMutex_;
    RunReport soFar_;
    SrbStatistics statistics_;
    MediumErrors mediumErrors_;
};

}  // namespace sim
