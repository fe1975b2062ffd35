// The steps of loading a driver image, in the order the loader takes them. Each refuses what
// it cannot do with a DriverImageError that starts with the file's name.
// Runs on: the loading thread; no IRQL: outside the kernel model.
#pragma once

#include "platform/loader/driver_image.h"
#include "platform/loader/image_mapping.h"
#include "platform/loader/pe_image.h"

#include <cstdint>
#include <span>
#include <string>

namespace standin {

[[noreturn]] void Refuse(const std::string &file, const std::string &defect);

// What the format allows but this loader does not: another machine or header shape, sections
// that do not start on pages, relocations stripped, an entry point outside the code.
void CheckLoadable(const pe::Image &image, const std::string &file);

// The checksum in the header must be the file's: a file changed after it was linked (damaged
// on the way, or patched) is refused, as the platform refuses such a boot driver.
void CheckChecksum(std::span<const uint8_t> file, const pe::Image &image, const std::string &name);

// Moves every 32-bit address in the laid-out image from the preferred base to `base`.
void ApplyRelocations(std::span<uint8_t> laidOut, const pe::Image &image, uint32_t base,
                      const std::string &file);

// Writes the resolved address of every import into its import address table entry.
void BindImports(std::span<uint8_t> laidOut, const pe::Image &image, const ImportResolver &resolve,
                 const std::string &file);

// Headers read-only, each section as its characteristics say, anything else inaccessible.
void SetPageAccess(ImageMapping &mapping, const pe::Image &image);

}  // namespace standin
