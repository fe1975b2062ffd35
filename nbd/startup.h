// What the export needs before it serves, made ready without starting a thread (nbdkit may
// still fork into the background afterwards, and threads do not survive that): the image's
// access and its lock, the memory the in-memory units may take, the driver file loaded, the units made and
// let go once, the trace file opened. A problem is refused here, before anything is written.
// Runs on: the thread nbdkit calls get_ready on, before it may fork; no IRQL: outside the kernel
// model.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nbd/parameters.h"
#include "world/driver_files.h"
#include "world/image_lock.h"
#include "world/output_files.h"

namespace nbd {

// The export cannot start; the message names the parameter or file and what to do.
class StartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Startup {
    ExportParameters parameters;
    // Held from before the image is opened until the export ends, as a simulator run holds it.
    std::unique_ptr<sim::ImageLock> imageLock;
    sim::DriverFiles driverFiles;  // those driver= and companion-driver= name
    std::optional<sim::OutputFiles> outputs;
    std::vector<std::string> notes;  // for nbdkit's debug channel
};

// Throws StartError.
Startup PrepareStart(ExportParameters parameters);

}  // namespace nbd
