/*
 * Loads whichever driver files the options name; a null pointer stands for a driver that was not
 * given as a file, and All leaves it out.
 */
#include "world/driver_files.h"

#include "world/world_options.h"

namespace sim {

DriverFiles DriverFiles::Load(const WorldOptions &options)
{
    DriverFiles files;
    if (options.driverFile) {
        files.adapter = std::make_unique<standin::LoadedDriver>(*options.driverFile);
    }
    if (options.companionDriverFile) {
        files.companion = std::make_unique<standin::LoadedDriver>(*options.companionDriverFile);
    }
    return files;
}

std::vector<const standin::LoadedDriver *> DriverFiles::All() const
{
    // The pointers are borrowed and stay valid only while this object keeps its drivers.
    std::vector<const standin::LoadedDriver *> all;
    for (const auto *file : {adapter.get(), companion.get()}) {
        if (file != nullptr) {
            all.push_back(file);
        }
    }
    return all;
}

std::string DriverFiles::Describe(const WorldOptions &options)
{
    std::string text = options.driverFile ? options.driverFile->string() : "compiled-in";
    // A compiled-in companion goes unmentioned, so with neither file the text is just
    // "compiled-in".
    if (options.companionDriverFile) {
        text += ", companion " + options.companionDriverFile->string();
    }
    return text;
}

}  // namespace sim
