/*
 * Turns the bytes of a driver file into a mapped image whose entry point can be called. Load takes
 * one fresh mapping through a fixed sequence, and the later steps rely on what the earlier ones
 * left in the mapping or in the parsed headers. A step that throws ends the load, and unwinding
 * then unmaps the pages, so no half-built image reaches the caller.
 */
#include "platform/loader/driver_image.h"

#include "platform/loader/load_steps.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace standin {
namespace {

// Runs a step of the format reader, naming the file in what it refuses.
template <typename Step> auto RefusingFormatErrors(const std::string &file, Step step)
{
    try {
        return step();
    } catch (const pe::FormatError &error) {
        Refuse(file, error.what());
    }
}

[[noreturn]] void CannotRead(const std::filesystem::path &path, const std::string &reason)
{
    throw DriverImageError("cannot read " + path.string() + ": " + reason);
}

std::vector<uint8_t> ReadFile(const std::filesystem::path &path)
{
    std::error_code error;
    // With the error_code overload, a missing file comes out as a DriverImageError rather than a
    // filesystem_error.
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        CannotRead(path, error.message());
    }
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        CannotRead(path, std::strerror(errno));
    }
    std::vector<uint8_t> bytes(size);
    stream.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size));
    // A short read sets the fail bit, so a file that shrank after its size was taken is refused.
    // An empty file passes here and goes on to the header reader as an empty span.
    if (!stream) {
        CannotRead(path, "it ended before its " + std::to_string(size) + " bytes were read");
    }
    return bytes;
}

}  // namespace

[[noreturn]] void Refuse(const std::string &file, const std::string &defect)
{
    throw DriverImageError(file + ": " + defect);
}

DriverImage::DriverImage(ImageMapping mapping, uint32_t entryPoint, std::string name)
    : mapping_(std::move(mapping)), entryPoint_(entryPoint), name_(std::move(name))
{
}

std::unique_ptr<DriverImage> DriverImage::Load(std::span<const uint8_t> file, std::string name,
                                               const ImportResolver &resolve)
{
    pe::Image image = RefusingFormatErrors(name, [&] { return pe::ReadHeaders(file); });
    CheckLoadable(image, name);
    ImageMapping mapping(image.sizeOfImage);
    pe::LayOut(file, image, mapping.Bytes());
    RefusingFormatErrors(name, [&] { pe::ReadDirectories(mapping.Bytes(), image); });
    // The cast loses nothing, since ImageMapping refuses pages that end above 4 GiB.
    ApplyRelocations(mapping.Bytes(), image, static_cast<uint32_t>(mapping.Base()), name);
    BindImports(mapping.Bytes(), image, resolve, name);
    // Last of the checks, so that a file damaged in its structure is refused for that defect.
    CheckChecksum(file, image, name);
    // Must follow relocation and binding, which write into pages that are still read-write.
    SetPageAccess(mapping, image);
    // The constructor is private, so make_unique cannot call it. Moving the mapping hands over the
    // same pages, which keeps the relocated addresses valid.
    return std::unique_ptr<DriverImage>(
        new DriverImage(std::move(mapping), image.entryPoint, std::move(name)));
}

std::unique_ptr<DriverImage> DriverImage::LoadFile(const std::filesystem::path &path,
                                                   const ImportResolver &resolve)
{
    return Load(ReadFile(path), path.filename().string(), resolve);
}

}  // namespace standin
