// What a driver file must be for this loader to take it, beyond the format (load_steps.h).
// Runs on: the loading thread; no IRQL: outside the kernel model.
#include "platform/loader/load_steps.h"

#include <algorithm>

#include "platform/loader/pe_checksum.h"

namespace standin {
namespace {

void CheckEntryPoint(const pe::Image &image, const std::string &file)
{
    const auto holder =
        std::find_if(image.sections.begin(), image.sections.end(), [&](const pe::Section &s) {
            // Testing the lower bound first keeps the unsigned subtraction from wrapping, and no
            // sum of address and extent is formed that could overflow. For a section at 0x1000
            // with extent 0x800, 0x17FF is inside and 0x1800 is not.
            return image.entryPoint >= s.virtualAddress &&
                   image.entryPoint - s.virtualAddress < s.extent;
        });
    const std::string entry = "the entry point " + pe::Hex(image.entryPoint);
    if (holder == image.sections.end()) {
        Refuse(file, entry + " lies in no section");
    }
    if (!holder->IsExecutable()) {
        Refuse(file, entry + " lies in section " + holder->name + ", which is not executable");
    }
}

}  // namespace

void CheckLoadable(const pe::Image &image, const std::string &file)
{
    if (image.machine != pe::kMachineI386) {
        Refuse(file, "machine " + pe::Hex(image.machine) + " is not i386 (0x14c)");
    }
    if (image.magic != pe::kMagicPe32) {
        Refuse(file, "optional header magic " + pe::Hex(image.magic) + " is not PE32 (0x10b)");
    }
    if (image.characteristics & pe::kRelocationsStripped) {
        Refuse(file, "its relocations were stripped, so it cannot be moved from its image base " +
                         pe::Hex(image.imageBase) + ": link it with base relocations");
    }
    if (image.sectionAlignment < ImageMapping::kPageSize) {
        Refuse(file, "the section alignment " + pe::Hex(image.sectionAlignment) +
                         " is smaller than a page (0x1000), and each section's pages get "
                         "their own access");
    }
    CheckEntryPoint(image, file);
}

void CheckChecksum(std::span<const uint8_t> file, const pe::Image &image, const std::string &name)
{
    // The sum is told where the checksum field lies because that field cannot count towards its
    // own value. A stored 0 gets no exemption.
    const uint32_t sum = pe::Checksum(file, image.signatureOffset + pe::kChecksumOffset);
    if (image.checksum != sum) {
        Refuse(name, "the checksum in its header, " + pe::Hex(image.checksum) +
                         ", is not the file's, " + pe::Hex(sum) +
                         ": the file was changed after it was linked");
    }
}

}  // namespace standin
