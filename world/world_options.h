// The options that shape the world around the driver, one set for every program that builds
// it: the simulator's command line and the NBD export's parameters. They say which units there
// are and what their media are, the USB bus's speed, the clock, the port driver's profile and
// clock tick, the driver to boot, the scripted faults, the class driver's time-outs, the trace
// and the USB capture. Each program adds options of its own.
// Runs on: the thread that reads the options (the simulator's main thread, nbdkit's while it
// configures); no IRQL: outside the kernel model.
#pragma once

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devices/emulated/usb_disk.h"
#include "world/driver_files.h"
#include "platform/scsiport/port_profile.h"
#include "platform/usb/bus_timing.h"
#include "devices/real/device_choice.h"
#include "world/scripted_fault.h"
#include "world/world.h"
#include "standin/types.h"

namespace sim {

// The driver serves logical units 0 to 3.
inline constexpr unsigned kMaxUnits = 4;
// The "-" that names standard output as an output file.
inline constexpr const char *kStandardOutput = "-";

struct WorldOptions {
    unsigned units = 1;
    device::UnitKind kind = device::UnitKind::Disk;
    bool removable = false;  // the disk units say their medium is removable
    std::uint64_t unitBytes = std::uint64_t{64} << 20;
    std::optional<std::filesystem::path> image;  // the medium of unit imageLun
    unsigned imageLun = 0;
    bool readOnly = false;                            // the image is opened read-only
    std::optional<std::filesystem::path> driverFile;  // run this file, not the compiled-in driver
    // run this file (bulkusb.sys), not the compiled-in companion driver
    std::optional<std::filesystem::path> companionDriverFile;
    standin::usb::BusSpeed link = standin::usb::BusSpeed::Instant;
    bool virtualClock = false;
    // The target system's family by default; a tick given changes its clock tick.
    standin::PortProfile profile = standin::PortProfile::Nt();
    std::vector<ScriptedFault> faults;
    ULONG timeoutSeconds = 10;
    unsigned resetsBeforeGivingUp = 3;
    std::optional<std::string> tracePath;
    bool traceUsb = false;  // the trace shows every USB transfer too
    bool tracePort = false;  // and every miniport routine the port driver calls
    std::optional<std::filesystem::path> usbCapture;  // the bus as a usbmon capture
    // A real USB device in place of the emulated one, and whether the run may write it.
    std::optional<realusb::DeviceChoice> usbDevice;
    bool allowWrites = false;
};

// What the user typed for the options that are turned into values once parsing is over.
struct WorldTexts {
    std::string kind = "disk";
    std::string link = "none";
    std::string clock = "real";
    std::string profile = standin::PortProfile::Nt().name;
    std::optional<std::string> tick;
    std::vector<std::string> faults;
    std::optional<std::string> usbDevice;
};

// How the program's users write an option, for messages that name one: "--size 64M" on a
// command line, "size=64M" as an nbdkit parameter.
struct OptionSpelling {
    bool keyValue = false;

    std::string Name(const std::string &name) const;
    std::string With(const std::string &name, const std::string &value) const;
};

// Defines every world option but --image (whose meaning each program says itself) on the app.
void DefineWorldOptions(CLI::App &app, WorldOptions &options, WorldTexts &texts);
// Turns the texts into the options' values; the message when a fault cannot be parsed.
// Only texts the option definitions have checked get here.
std::optional<std::string> ApplyWorldTexts(const WorldTexts &texts, WorldOptions &options);

// A file a program reads or writes, under the name of the option that gives it.
using NamedFile = std::pair<std::string, std::string>;
// What parsing alone cannot check: the options against each other. `outputs` are the
// program's own files, which must not be one of the world's.
std::optional<std::string> WorldConflict(const WorldOptions &options,
                                         const OptionSpelling &spelling,
                                         const std::vector<NamedFile> &outputs = {});

// The world the options describe, booting the file when one is loaded.
WorldPlan PlanOf(const WorldOptions &options, const std::atomic<bool> &stop,
                 const DriverFiles &files);

}  // namespace sim
