/*
 * Checks the bytes of a driver file against what a loadable i386 kernel-mode driver needs.
 * CheckDriverFile parses the file once and hands the image to one check after another; each
 * appends a line per fault to a shared list, so one call reports several faults together. Only an
 * unparsable file or a wrong optional header magic ends the checks early.
 */
#include "tests/driverfile/driver_file_check.h"

#include "platform/loader/pe_image.h"
#include "platform/loader/pe_checksum.h"

#include <algorithm>

namespace driverfile {
namespace {

// The kernel and the port driver; hal.dll would be allowed too, should the driver need it.
const char *const kLoadableModules[] = {"ntoskrnl.exe", "scsiport.sys", "hal.dll"};
// Modules that must be present, a subset of the list above: hal.dll may be imported but is not
// demanded.
const char *const kRequiredModules[] = {"ntoskrnl.exe", "scsiport.sys"};

using pe::Hex;

bool Imports(const pe::Image &image, const std::string &module)
{
    // Only the imported name goes through ModuleKey, so the module passed in must already be
    // written in the form that ModuleKey returns.
    return std::any_of(image.imports.begin(), image.imports.end(), [&](const pe::ImportedModule &m) {
        return pe::ModuleKey(m.name) == module;
    });
}

void CheckHeaders(const pe::Image &image, uint32_t entryAddress, std::vector<std::string> &lines)
{
    if (image.machine != pe::kMachineI386) {
        lines.push_back("COFF machine " + Hex(image.machine) + ", an i386 driver needs 0x14c");
    }
    if (image.magic != pe::kMagicPe32) {
        lines.push_back("optional header magic " + Hex(image.magic) + ", PE32 needs 0x10b");
        // The fields checked below are judged only for PE32. CheckDriverFile tests the magic again
        // after this call, because this return does not stop the later checks by itself.
        return;
    }
    if (image.subsystem != pe::kSubsystemNative) {
        lines.push_back("subsystem " + std::to_string(image.subsystem) +
                        ", a kernel-mode driver needs 1 (native)");
    }
    // The header's entry point is relative to the image base, while entryAddress includes it. With
    // base 0x10000 and entry point 0x1000, DriverEntry must be at 0x11000.
    if (image.imageBase + image.entryPoint != entryAddress) {
        lines.push_back("entry point " + Hex(image.imageBase + image.entryPoint) +
                        " is not DriverEntry at " + Hex(entryAddress));
    }
}

void CheckRelocations(const pe::Image &image, std::vector<std::string> &lines)
{
    if (image.characteristics & pe::kRelocationsStripped) {
        lines.push_back("the header says relocations were stripped: the loader cannot move it");
    }
    // Tested apart from the header flag: a file can lack fixups without the flag being set, and
    // one with both faults gets two lines.
    if (image.fixups.empty()) {
        lines.push_back("no base relocations: the loader cannot move it from its image base");
    }
}

void CheckImports(const pe::Image &image, std::vector<std::string> &lines)
{
    for (const pe::ImportedModule &module : image.imports) {
        const auto known = std::find(std::begin(kLoadableModules), std::end(kLoadableModules),
                                     pe::ModuleKey(module.name));
        if (known == std::end(kLoadableModules)) {
            lines.push_back("imports from " + module.name +
                            ", which no kernel-mode driver can load");
        }
    }
    // The loop above finds modules too many, this one modules missing. A file importing only from
    // ntoskrnl.exe passes the first and gets one line here, for scsiport.sys.
    for (const char *module : kRequiredModules) {
        if (!Imports(image, module)) {
            lines.push_back(std::string("no import from ") + module +
                            ", which the driver's calls need");
        }
    }
}

void CheckExports(const pe::Image &image, std::vector<std::string> &lines)
{
    // Both counts matter, since a function exported by ordinal alone has no name.
    if (image.exportedNames != 0 || image.exportedFunctions != 0) {
        lines.push_back("exports " + std::to_string(image.exportedNames) + " name(s) and " +
                        std::to_string(image.exportedFunctions) +
                        " function(s): the driver exports nothing");
    }
}

void CheckChecksum(std::span<const uint8_t> file, const pe::Image &image,
                   std::vector<std::string> &lines)
{
    // The field's offset counts from the PE signature, so the signature's own place in the file is
    // added to get a file offset. The sum needs it to leave out the stored checksum.
    const uint32_t computed = pe::Checksum(file, image.signatureOffset + pe::kChecksumOffset);
    if (image.checksum != computed) {
        lines.push_back("checksum field " + Hex(image.checksum) + ", the file sums to " +
                        Hex(computed));
    }
}

}  // namespace

std::vector<std::string> CheckDriverFile(std::span<const uint8_t> file, uint32_t entryAddress)
{
    const pe::ParseResult parsed = pe::Parse(file);
    if (!parsed.image) {
        return {"not a readable PE image: " + parsed.error};
    }
    const pe::Image &image = *parsed.image;
    std::vector<std::string> lines;
    CheckHeaders(image, entryAddress, lines);
    if (image.magic != pe::kMagicPe32) {
        return lines;
    }
    CheckRelocations(image, lines);
    CheckImports(image, lines);
    CheckExports(image, lines);
    CheckChecksum(file, image, lines);
    return lines;
}

}  // namespace driverfile
