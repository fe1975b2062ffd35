/*
 * Judges a built driver file by its bytes and gives one line of text for each thing that would
 * keep it from loading or that its build did not intend. CheckDriverFile parses the file once and
 * hands the image to the separate checks, which share nothing but the list of lines they append
 * to. An empty list means that every check passed. A file that cannot be parsed, or is not PE32,
 * ends the run early.
 */
#include "tests/packaging/driverfile/driver_file_check.h"

#include "platform/loader/pe_image.h"
#include "platform/loader/pe_checksum.h"

#include <algorithm>

namespace driverfile {
namespace {

// What a kernel-mode driver of this system can import from at all: the kernel, the HAL, the
// SCSI port driver and the USB driver interface library for client drivers.
const char *const kLoadableModules[] = {"ntoskrnl.exe", "hal.dll", "scsiport.sys", "usbd.sys"};

using pe::Hex;

// Compares by pe::ModuleKey, so the module passed in must already be written in the form that
// function returns.
bool Imports(const pe::Image &image, const std::string &module)
{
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
        // The caller tests the magic again and stops there too, so a file of another format gets
        // no further lines about fields read from it.
        return;
    }
    if (image.subsystem != pe::kSubsystemNative) {
        lines.push_back("subsystem " + std::to_string(image.subsystem) +
                        ", a kernel-mode driver needs 1 (native)");
    }
    // The header holds the entry point relative to the image base, while entryAddress is absolute.
    // With base 0x10000 and entry point 0x1234 the address compared is 0x11234.
    if (image.imageBase + image.entryPoint != entryAddress) {
        lines.push_back("entry point " + Hex(image.imageBase + image.entryPoint) +
                        " is not DriverEntry at " + Hex(entryAddress));
    }
}

// The flag and the table are separate facts in the file, so an image with both faults gets both
// lines.
void CheckRelocations(const pe::Image &image, std::vector<std::string> &lines)
{
    if (image.characteristics & pe::kRelocationsStripped) {
        lines.push_back("the header says relocations were stripped: the loader cannot move it");
    }
    if (image.fixups.empty()) {
        lines.push_back("no base relocations: the loader cannot move it from its image base");
    }
}

// The entry for the module, or nullptr when the list has none. The pointer goes into the caller's
// list and is valid only as long as that list is unchanged.
const ModuleImports *Expected(const ExpectedImports &imports, const std::string &module)
{
    const auto found = std::find_if(imports.begin(), imports.end(),
                                    [&](const ModuleImports &m) { return m.module == module; });
    return found == imports.end() ? nullptr : &*found;
}

// Checks both ways: every import of the file must be expected, and every expected module must be
// imported. The second way stops at modules, so a listed routine that the file no longer imports
// gives no line.
void CheckImports(const pe::Image &image, const ExpectedImports &expected,
                  std::vector<std::string> &lines)
{
    for (const pe::ImportedModule &module : image.imports) {
        const std::string key = pe::ModuleKey(module.name);
        const auto known = std::find(std::begin(kLoadableModules), std::end(kLoadableModules), key);
        if (known == std::end(kLoadableModules)) {
            lines.push_back("imports from " + module.name +
                            ", which no kernel-mode driver can load");
            // One line covers the whole module; its functions are not listed as well.
            continue;
        }
        const ModuleImports *allowed = Expected(expected, key);
        for (const pe::ImportedFunction &function : module.functions) {
            // The null test comes first because it guards the dereference after it. A loadable
            // module that the list does not name has every one of its functions reported.
            if (allowed == nullptr || std::find(allowed->routines.begin(), allowed->routines.end(),
                                                function.name) == allowed->routines.end()) {
                lines.push_back("imports " + key + "!" + function.name +
                                ", which is not among the routines this driver is known to "
                                "use: name it in the test's list if the driver now needs it");
            }
        }
    }
    for (const ModuleImports &module : expected) {
        if (!Imports(image, module.module)) {
            lines.push_back("no import from " + module.module +
                            ", which the driver's calls need");
        }
    }
}

void CheckExports(const pe::Image &image, std::vector<std::string> &lines)
{
    // Either count is enough, since a function exported by ordinal alone has no name.
    if (image.exportedNames != 0 || image.exportedFunctions != 0) {
        lines.push_back("exports " + std::to_string(image.exportedNames) + " name(s) and " +
                        std::to_string(image.exportedFunctions) +
                        " function(s): the driver exports nothing");
    }
}

void CheckChecksum(std::span<const uint8_t> file, const pe::Image &image,
                   std::vector<std::string> &lines)
{
    // The sum leaves out the checksum field itself, so it needs that field's offset in the file:
    // the PE signature's offset plus the field's offset from there.
    const uint32_t computed = pe::Checksum(file, image.signatureOffset + pe::kChecksumOffset);
    if (image.checksum != computed) {
        lines.push_back("checksum field " + Hex(image.checksum) + ", the file sums to " +
                        Hex(computed));
    }
}

}  // namespace

std::vector<std::string> CheckDriverFile(std::span<const uint8_t> file, uint32_t entryAddress,
                                         const ExpectedImports &imports)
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
    CheckImports(image, imports, lines);
    CheckExports(image, lines);
    CheckChecksum(file, image, lines);
    return lines;
}

}  // namespace driverfile
