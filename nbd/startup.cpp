#include "nbd/startup.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "devices/emulated/backing_store.h"
#include "devices/real/candidates.h"
#include "world/quantities.h"
#include "world/world.h"

namespace nbd {
namespace {

// The bytes this process can hold in memory: the machine's memory, or a 32-bit process's
// share of its address space when that is smaller.
std::uint64_t MemoryLimit()
{
    auto pages = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES));
    auto pageBytes = static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
    std::uint64_t addressSpace = std::numeric_limits<std::size_t>::max() / 2;
    return std::min(pages * pageBytes, addressSpace);
}

// The in-memory units keep every block written in memory: all of them must fit.
void CheckMemory(const sim::WorldOptions &world)
{
    unsigned inMemory = world.usbDevice ? 0 : world.units - (world.image ? 1 : 0);
    if (inMemory == 0) {
        return;
    }
    std::uint64_t limit = MemoryLimit();
    if (world.unitBytes <= limit / inMemory) {
        return;
    }
    throw StartError("size= and units=: " + std::to_string(inMemory) + " in-memory unit(s) of " +
                     sim::FormatBytes(world.unitBytes) + " do not fit in the " +
                     sim::FormatBytes(limit) + " this process can hold: give a smaller size=, " +
                     "fewer units=, or an image=");
}

// A file this process may not write is served read-only, as nbdkit's file plugin does; nbdkit
// -r makes the export read-only in any case.
void ChooseImageAccess(sim::WorldOptions &world, std::vector<std::string> &notes)
{
    if (world.image && ::access(world.image->c_str(), F_OK) == 0 &&
        ::access(world.image->c_str(), W_OK) != 0) {
        world.readOnly = true;
        notes.push_back("image " + world.image->string() +
                        " is not writable by this process: serving it read-only");
    }
}

}  // namespace

Startup PrepareStart(ExportParameters parameters)
{
    Startup startup;
    ChooseImageAccess(parameters.world, startup.notes);
    CheckMemory(parameters.world);
    try {
        if (parameters.world.image) {
            startup.imageLock = std::make_unique<sim::ImageLock>(*parameters.world.image,
                                                                 parameters.world.readOnly);
        }
        startup.driverFiles = sim::DriverFiles::Load(parameters.world);
        std::atomic<bool> unused{false};
        std::vector<std::uint64_t> unitBlocks =
            sim::CheckUnits(sim::PlanOf(parameters.world, unused, startup.driverFiles));
        if (auto outside = sim::FaultOutsideItsUnit(parameters.world.faults, unitBlocks)) {
            throw StartError(*outside);
        }
        // The device is taken after nbdkit forks; that it is there is known before.
        if (parameters.world.usbDevice) {
            realusb::UsbSession session;
            realusb::ChooseDevice(session.Context(), *parameters.world.usbDevice);
        }
    } catch (const std::exception &error) {
        throw StartError(error.what());
    }
    std::string error;
    startup.outputs = sim::OutputFiles::Open(parameters.world.tracePath, std::nullopt, error);
    if (!startup.outputs) {
        throw StartError(InKeyValueForm(error));
    }
    startup.parameters = std::move(parameters);
    return startup;
}

}  // namespace nbd
