/*
 * Runs one simulation from options to report. The constructor loads the driver files, opens the
 * images and builds the world from a checked plan; Run boots that world, lets RunWorkload drive
 * it, tears it down and collects the last counts. Observers feed statistics_, mediumErrors_ and
 * usbMonitor_ on the way. A stop callback may need a report in the middle of this, so soFar_ and
 * statistics_ are touched only inside SoFar. Run destroys world_, so it can be called once per
 * Simulation.
 */
#include "simulator/simulation.h"

#include "devices/real/candidates.h"
#include "world/fault_arming.h"
#include "world/scripted_fault.h"
#include "world/trace.h"
#include "simulator/workload.h"

namespace sim {
namespace {

std::string KindName(UCHAR deviceType)
{
    return deviceType == classdriver::kCdDvdDevice ? "CD-ROM"
           : deviceType == 0                       ? "disk"
                                                   : "device type " + std::to_string(deviceType);
}

// The plan the options describe, with the monitor listening to the bus. Its units, and the
// faults' blocks in them, are checked before the world writes anything (the USB capture from
// its start): a unit's size is known only once its medium is, an image's from its file.
WorldPlan CheckedPlan(const SimOptions &options, const std::atomic<bool> &stop,
                      const DriverFiles &files, UsbMonitor &monitor)
{
    WorldPlan plan = PlanOf(options, stop, files);
    // The lambda keeps a reference to the monitor, so the monitor must outlive the world built
    // from this plan.
    plan.usbObserver = [&monitor](const standin::usb::TransferEvent &event) { monitor.Observe(event); };
    if (auto outside = FaultOutsideItsUnit(options.faults, CheckUnits(plan))) {
        throw std::invalid_argument(*outside);
    }
    return plan;
}

std::shared_ptr<device::ImageFileStore> ReadOnlyImage(
    const std::optional<std::filesystem::path> &path)
{
    return path ? std::make_shared<device::ImageFileStore>(*path,
                                                              device::StoreAccess::ReadOnly)
                : nullptr;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order of this list.
// CheckedPlan uses driverFiles_ and usbMonitor_, so both must be declared before world_. It throws
// std::invalid_argument when a fault lies outside its unit, and then no World is built.
Simulation::Simulation(const SimOptions &options, const std::atomic<bool> &stop)
    : options_(options), stop_(stop),
      driverFiles_(DriverFiles::Load(options)),
      imageLock_(options.image ? std::make_unique<ImageLock>(*options.image, options.readOnly)
                               : nullptr),
      initialImage_(ReadOnlyImage(options.image)),
      reference_(ReadOnlyImage(options.imageReference)),
      world_(std::make_unique<World>(CheckedPlan(options, stop, driverFiles_, usbMonitor_)))
{
}

Simulation::~Simulation() = default;

RunReport Simulation::Run(std::ostream *traceStream, ProgressBar &progress,
                          StopPrinter printStop)
{
    RunReport report = Heading();
    SoFar([&] { soFar_ = report; });
    // Until the world is down, the loaded driver's code may run: contained all that time.
    std::unique_ptr<standin::DriverContainment> containment;
    if (!driverFiles_.All().empty()) {
        // Created only when driver files are loaded, and alive until Run returns, past the end of
        // the world. The callback builds its report from soFar_, not from the local report, which
        // Run may be changing at that moment.
        containment = std::make_unique<standin::DriverContainment>(
            driverFiles_.All(), options_.driverTimeLimit, [this, &printStop](const std::string &stop) {
                RunReport soFar = ReportSoFar();
                soFar.stop = stop;
                printStop(soFar);
            });
    }
    std::unique_ptr<Trace> trace;
    if (traceStream != nullptr) {
        trace = std::make_unique<Trace>(*traceStream, world_->Port());
        if (options_.traceUsb) {
            usbMonitor_.TraceTo(trace.get());
        }
    }
    device::UsbMassStorage *emulated = world_->Emulated();
    if (emulated != nullptr) {
        // Set even without a trace, since medium errors are counted from these requests. The
        // lambda refers to the local trace, so the observer is removed below before Run returns.
        emulated->Transport().SetObserver([&](const device::RequestTrace &request) {
            mediumErrors_.Add(request);
            if (trace) {
                trace->Request(request);
            }
        });
    }
    auto resets = [&](const standin::LateRequest &late) {
        if (trace) {
            trace->Reset(late);
        }
    };
    standin::PortAdapter::RoutineObserver routines;
    if (trace && options_.tracePort) {
        routines = [&](const char *routine) { trace->Routine(routine); };
    }
    report.bootFailure = world_->Boot(
        [&](const classdriver::SrbRecord &record) {
            SoFar([&] { statistics_.Add(record); });
            if (trace) {
                trace->Srb(record);
            }
        },
        resets, routines);
    // The driver may have asked for a finer tick as it found its adapter.
    report.tickMicroseconds = world_->Port().TickMicroseconds();
    if (!report.bootFailure) {
        RunWorkload(report, progress);
    }
    report.usbCommands = world_->UsbCommands();
    if (emulated != nullptr) {
        emulated->Transport().SetObserver(nullptr);
    }
    // The emulated device is reached through the world, so its observer is cleared and its command
    // count read before this. The monitor outlives the world and lets go of the trace only
    // afterwards, so transfers during the teardown, if there are any, are still traced and
    // counted.
    world_.reset();
    usbMonitor_.TraceTo(nullptr);
    report.usb = usbMonitor_.Counts();
    AddCounts(report);
    report.interrupted = stop_.load();
    return report;
}

// Called from the containment's callback when a driver is stopped. It gives the heading, the units
// once they are known and the counts up to now; the workload's results and the USB totals keep
// their defaults, since Run fills those only in its own report.
RunReport Simulation::ReportSoFar() const
{
    RunReport report;
    SoFar([&] { report = soFar_; });
    AddCounts(report);
    return report;
}

void Simulation::AddCounts(RunReport &report) const
{
    SoFar([&] {
        report.commands = statistics_.Commands();
        report.srbStatuses = statistics_.SrbStatuses();
        report.scsiStatuses = statistics_.ScsiStatuses();
        report.senseKeys = statistics_.SenseKeys();
    });
    report.mediumErrors = mediumErrors_.Counts();
    report.findings = recorder_.Findings();
}

// Both ticks start from the profile, so they differ in the report only if the port's tick has
// changed by the time Run reads it after booting.
RunReport Simulation::Heading() const
{
    RunReport report;
    report.driver = DriverFiles::Describe(options_);
    report.clock = options_.virtualClock ? "virtual" : "real-time";
    report.profile = options_.profile.name;
    report.tickMicroseconds = options_.profile.tickMicroseconds;
    report.normalTickMicroseconds = options_.profile.tickMicroseconds;
    report.link = world_->Real() != nullptr
                      ? "USB device " + world_->Real()->Identity().name.Text() + ", " +
                            realusb::LinkText(world_->Real()->Identity()) + ", through libusb"
                      : std::string(standin::usb::SpeedName(options_.link));
    report.seed = options_.seed;
    for (const ScriptedFault &fault : options_.faults) {
        report.faults.push_back(DescribeFault(fault));
    }
    return report;
}

// Runs only after a successful boot. The units are described first, because the reference check
// reads them from the report; the faults are armed only once that check has passed, so they do not
// act on the boot.
void Simulation::RunWorkload(RunReport &report, ProgressBar &progress)
{
    classdriver::ClassDriver &driver = world_->ClassDriver();
    Describe(report);
    SoFar([&] { soFar_.units = report.units; });
    std::vector<UnitReference> references = References();
    if (auto problem = ReferenceMismatch(report)) {
        report.bootFailure = problem;
        return;
    }
    ArmFaults(*world_, options_.faults);
    // A real device's data is the user's: only --allow-writes lets the run write it.
    bool writes = world_->Real() == nullptr || options_.allowWrites;
    VerifyWorkload workload(
        driver, references, options_.operations, options_.seed,
        [&](double fraction, const std::string &phase) { progress.Update(fraction, phase); },
        writes, {options_.fileReads, world_->Port().Profile().fileReadHostTime});
    report.workload = workload.Run();
    progress.Finish();
    report.hang = driver.Hang();
    report.endProblem = world_->Finish();
}

void Simulation::Describe(RunReport &report) const
{
    for (const classdriver::UnitInfo &unit : world_->ClassDriver().Units()) {
        UnitReport entry;
        entry.lun = unit.address.lun;
        entry.vendor = unit.identity.vendor;
        entry.product = unit.identity.product;
        entry.revision = unit.identity.revision;
        entry.kind = KindName(unit.identity.deviceType);
        entry.removable = unit.identity.removable;
        entry.ready = unit.ready;
        entry.writeProtected = unit.writeProtected;
        entry.blocks = unit.capacity.blocks;
        entry.blockSize = unit.capacity.blockSize;
        entry.medium = MediumOf(entry.lun);
        report.units.push_back(entry);
    }
}

std::string Simulation::MediumOf(unsigned lun) const
{
    if (realusb::RealDevice *real = world_->Real()) {
        return "USB device " + real->Identity().name.Text() +
               (options_.allowWrites ? "" : " (read-only)");
    }
    if (lun == 0 && options_.image) {
        return "image " + options_.image->string() + (options_.readOnly ? " (read-only)" : "");
    }
    return "in memory";
}

// A reference image must be as large as the unit it describes.
std::optional<std::string> Simulation::ReferenceMismatch(const RunReport &report) const
{
    // The reference describes LUN 0 only, which is looked for at the front of the list. Example:
    // 2048 blocks of 512 bytes need an image of exactly 1,048,576 bytes.
    if (!reference_ || report.units.empty() || report.units.front().lun != 0) {
        return std::nullopt;
    }
    const UnitReport &unit = report.units.front();
    std::uint64_t bytes = unit.blocks * unit.blockSize;
    if (reference_->Size() == bytes) {
        return std::nullopt;
    }
    return "--image-reference " + options_.imageReference->string() + " has " +
           std::to_string(reference_->Size()) + " bytes, but LUN 0 has " + std::to_string(bytes) +
           ": give an image of the unit's whole medium";
}

// A unit that was not ready at the start has no known size and takes no part.
std::vector<UnitReference> Simulation::References() const
{
    std::vector<UnitReference> references;
    for (const classdriver::UnitInfo &unit : world_->ClassDriver().Units()) {
        // A real device's content from before the run is not known, but from a reference.
        InitialContent initial = world_->Real() != nullptr ? InitialContent() : ZeroContent();
        // A reference image wins over the run's own image, and either serves LUN 0 only. Other
        // units keep the default chosen above: zeros for an emulated one, an empty function for a
        // real one.
        std::shared_ptr<device::ImageFileStore> before = reference_ ? reference_ : initialImage_;
        if (unit.address.lun == 0 && before) {
            // The capture shares ownership, so the image stays open as long as the reference needs
            // it. UnitReference calls this only for blocks the run has not written.
            initial = [image = before](std::uint64_t offset, std::span<std::uint8_t> bytes) {
                image->Read(offset, bytes);
            };
        }
        // A unit that is not ready gets a reference of 0 blocks and is not left out, so the list
        // keeps the order and length of Units().
        references.emplace_back(unit.ready ? unit.capacity.blocks : 0, unit.capacity.blockSize,
                                options_.seed, std::move(initial));
    }
    return references;
}

}  // namespace sim
