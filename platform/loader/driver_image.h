// Loads an i386 kernel-mode driver file into this process, the way the kernel loads it: the
// image is checked, mapped below 4 GiB, moved by its base relocations to where it was mapped,
// bound to the routines the host provides for its imports, and given per-section page access.
// The loader neither knows the host's routines nor calls the driver: the caller does both.
// Runs on: the thread that loads the file (the driving thread, before the driver's entry runs);
// no IRQL: the loader works outside the kernel model.
#pragma once

#include "platform/loader/image_mapping.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace standin {

// A driver file that cannot be loaded. The message starts with the file's name and says
// precisely what is wrong: "bulkscsi.sys: section .text raw data [0x1000, 0x2000) lies
// outside the file (0x1800 bytes)".
class DriverImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The address of the routine `name` exported by the module `dll`, or nullptr when the host
// does not provide it. `dll` is always lowercase ("ntoskrnl.exe", "scsiport.sys"), whatever
// case the file spells it in, since module names compare without case.
using ImportResolver = std::function<const void *(std::string_view dll, std::string_view name)>;

class DriverImage {
public:
    // Loads the file's bytes; `name` names the file in messages. Every import must resolve to
    // an address below 4 GiB: on a 64-bit host, only the 32-bit host build can run drivers.
    // Throws DriverImageError when the file cannot be loaded, std::system_error when the host
    // has no pages left for it.
    static std::unique_ptr<DriverImage> Load(std::span<const uint8_t> file, std::string name,
                                             const ImportResolver &resolve);
    // The same for a file on disk, named by its file name. Throws DriverImageError, also when
    // the file cannot be read ("cannot read <path>: <reason>").
    static std::unique_ptr<DriverImage> LoadFile(const std::filesystem::path &path,
                                                 const ImportResolver &resolve);

    DriverImage(const DriverImage &) = delete;
    DriverImage &operator=(const DriverImage &) = delete;

    // Where the image lies: its relative addresses are offsets from Base().
    uintptr_t Base() const { return mapping_.Base(); }
    std::size_t Size() const { return mapping_.Size(); }  // SizeOfImage in whole pages
    // The address of the image's entry point (DriverEntry for a driver).
    const void *EntryPoint() const { return reinterpret_cast<const void *>(Base() + entryPoint_); }
    const std::string &Name() const { return name_; }

private:
    DriverImage(ImageMapping mapping, uint32_t entryPoint, std::string name);

    ImageMapping mapping_;
    uint32_t entryPoint_;
    std::string name_;
};

}  // namespace standin
