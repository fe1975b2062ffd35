#include "platform/loader/loaded_driver.h"

#include "platform/loader/standin_imports.h"

namespace standin {
namespace {

std::unique_ptr<DriverImage> LoadForThisHost(const std::filesystem::path &file)
{
    if constexpr (sizeof(void *) != 4) {
        throw DriverImageError(file.filename().string() +
                               ": driver files hold i386 code and run only in the 32-bit host "
                               "build (cmake --preset host32)");
    }
    return DriverImage::LoadFile(file, StandinRoutine);
}

}  // namespace

LoadedDriver::LoadedDriver(const std::filesystem::path &file)
    : image_(LoadForThisHost(file)),
      entry_(reinterpret_cast<PDRIVER_INITIALIZE>(const_cast<void *>(image_->EntryPoint())))
{
}

bool LoadedDriver::Contains(const void *address) const
{
    auto at = reinterpret_cast<uintptr_t>(address);
    return at >= image_->Base() && at - image_->Base() < image_->Size();
}

}  // namespace standin
