/*
 * Brings up the world around the driver, picks the unit with the requested LUN and later takes
 * everything down. The constructor's order matters: containment, world, trace observers, boot,
 * unit lookup, and scripted faults last. NewFindings hands out the verifier's findings through a
 * cursor, and End calls it once more after the world is gone. The observers capture this object,
 * so it has to stay in place while the world lives.
 */
#include "nbd/export_world.h"

#include "world/fault_arming.h"
#include "world/quantities.h"
#include "world/world_options.h"

namespace nbd {
namespace {

std::string Line(const standin::VerifierFinding &finding)
{
    return "verifier: " + std::string(finding.Text()) + ": " + finding.object;
}

}  // namespace

ExportWorld::ExportWorld(Startup startup, standin::DriverContainment::StopHandler onStop)
    : startup_(std::move(startup))
{
    if (!startup_.driverFiles.All().empty()) {
        containment_ = std::make_unique<standin::DriverContainment>(
            startup_.driverFiles.All(), sim::kDriverTimeLimit, std::move(onStop));
    }
    const ExportParameters &parameters = startup_.parameters;
    sim::WorldPlan plan = sim::PlanOf(parameters.world, stop_, startup_.driverFiles);
    // Set in the plan, so the monitor is in place before the world is built; it is given a trace
    // only later, because the trace needs the world's port.
    plan.usbObserver = [this](const standin::usb::TransferEvent &event) { usbMonitor_.Observe(event); };
    world_ = std::make_unique<sim::World>(plan);
    classdriver::SrbObserver observer;
    standin::PortAdapter::RoutineObserver routines;
    // The observers are prepared before Boot so that bring-up is traced as well. Without a trace
    // stream they stay empty.
    if (std::ostream *stream = startup_.outputs->Trace()) {
        trace_ = std::make_unique<sim::Trace>(*stream, world_->Port());
        if (device::UsbMassStorage *emulated = world_->Emulated()) {
            emulated->Transport().SetObserver([this](const auto &request) { trace_->Request(request); });
        }
        if (parameters.world.traceUsb) {
            usbMonitor_.TraceTo(trace_.get());
        }
        observer = [this](const classdriver::SrbRecord &record) { trace_->Srb(record); };
        if (parameters.world.tracePort) {
            routines = [this](const char *routine) { trace_->Routine(routine); };
        }
    }
    // A world that cannot serve is taken down in its own order before the refusal.
    try {
        if (auto failure = world_->Boot(std::move(observer), nullptr, std::move(routines))) {
            throw StartError("the driver did not come up: " + *failure);
        }
        unitIndex_ = FindUnit();
    } catch (const StartError &) {
        // A constructor that throws never reaches its destructor, so End has to be called by hand
        // here.
        End();
        throw;
    }
    // Armed only after boot and the unit lookup, so scripted faults do not disturb bring-up.
    sim::ArmFaults(*world_, parameters.world.faults);
}

// The lines End returns are lost here; a caller that wants to report them calls End first.
ExportWorld::~ExportWorld() { End(); }

// Returns the position in the class driver's list, not the LUN: if the scan found LUNs 0 and 2 in
// that order, lun=2 gives index 1.
std::size_t ExportWorld::FindUnit() const
{
    const auto &units = world_->ClassDriver().Units();
    unsigned lun = startup_.parameters.lun;
    for (std::size_t index = 0; index < units.size(); ++index) {
        if (units[index].address.lun != lun) {
            continue;
        }
        if (!units[index].ready) {
            throw StartError("lun=" + std::to_string(lun) +
                             ": the unit was not ready at bring-up, so its size is unknown");
        }
        return index;
    }
    throw StartError("lun=" + std::to_string(lun) + ": the bus scan found no such unit");
}

const classdriver::UnitInfo &ExportWorld::Unit() const
{
    return world_->ClassDriver().Units().at(unitIndex_);
}

std::string ExportWorld::Description() const
{
    const classdriver::UnitInfo &unit = Unit();
    std::uint64_t bytes = unit.capacity.blocks * unit.capacity.blockSize;
    const auto &world = startup_.parameters.world;
    // The usbDevice test comes first and guards the use of Real(); an image path is looked at only
    // when no USB device is set.
    std::string medium = world.usbDevice ? "USB device " + world_->Real()->Identity().name.Text()
                         : world.image ? "image " + world.image->string()
                                       : "in memory";
    return "LUN " + std::to_string(unit.address.lun) + ": " + unit.identity.vendor + " " +
           unit.identity.product + " " + unit.identity.revision + ", " +
           std::to_string(unit.capacity.blocks) + " blocks of " +
           std::to_string(unit.capacity.blockSize) + " bytes (" + sim::FormatBytes(bytes) +
           "), " + medium + (Writable() ? "" : ", read-only") + "; driver " +
           sim::DriverFiles::Describe(world);
}

// A real device's data is the user's: only allow-writes=true lets the export write it.
bool ExportWorld::Writable() const
{
    return !Unit().ReadOnly() && (!startup_.parameters.world.usbDevice ||
                                  startup_.parameters.world.allowWrites);
}

void ExportWorld::Flush()
{
    // With no emulated device there is nothing to flush here and the call simply returns.
    if (device::UsbMassStorage *emulated = world_->Emulated()) {
        emulated->Flush();
    }
}

std::vector<std::string> ExportWorld::NewFindings()
{
    std::vector<standin::VerifierFinding> findings = recorder_.Findings();
    std::vector<std::string> lines;
    // The recorder's list is read whole each time and findingsTold_ marks how far it has been
    // told. With three findings and one told, two lines come back and the cursor moves to 3.
    for (; findingsTold_ < findings.size(); ++findingsTold_) {
        lines.push_back(Line(findings[findingsTold_]));
    }
    return lines;
}

std::vector<std::string> ExportWorld::End()
{
    std::vector<std::string> problems;
    // An empty world_ marks a finished teardown, so the destructor's call after an explicit End
    // does nothing.
    if (!world_) {
        return problems;
    }
    stop_ = true;
    // Tracing of USB requests is detached before Finish, so what the teardown sends over the bus
    // is not traced.
    if (device::UsbMassStorage *emulated = world_->Emulated()) {
        emulated->Transport().SetObserver(nullptr);
    }
    usbMonitor_.TraceTo(nullptr);
    if (auto unfinished = world_->Finish()) {
        problems.push_back(*unfinished);
    }
    // The world has to be gone before the findings are collected, or those raised by its
    // destruction would be missed.
    world_.reset();
    std::vector<std::string> findings = NewFindings();
    problems.insert(problems.end(), findings.begin(), findings.end());
    return problems;
}

}  // namespace nbd
