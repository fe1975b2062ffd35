// A driver file loaded into the host and bound to the stand-in, as the platform's loader does it
// before it calls the driver's entry routine: mapped, relocated, every import resolved to the
// stand-in's routine for it. Only the 32-bit host build runs driver files: their code is i386.
// Runs on: the driving thread, before it calls the entry routine; Contains also on the
// containment's reporter thread. No IRQL: outside the kernel model.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/loader/driver_image.h"
#include "standin/kernel.h"

namespace standin {

class LoadedDriver {
public:
    // Throws DriverImageError, naming the file and what is wrong with it.
    explicit LoadedDriver(const std::filesystem::path &file);

    // DriverEntry of the file, called as the platform calls it.
    PDRIVER_INITIALIZE Entry() const { return entry_; }
    const DriverImage &Image() const { return *image_; }
    bool Contains(const void *address) const;

private:
    std::unique_ptr<DriverImage> image_;
    PDRIVER_INITIALIZE entry_ = nullptr;
};

}  // namespace standin
