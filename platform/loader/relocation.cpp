// Moving the image's 32-bit addresses to where it was mapped (load_steps.h).
// Runs on: the loading thread; no IRQL: outside the kernel model.
#include "platform/loader/load_steps.h"

#include <cstring>

namespace standin {

void ApplyRelocations(std::span<uint8_t> laidOut, const pe::Image &image, uint32_t base,
                      const std::string &file)
{
    // Unsigned arithmetic wraps, so the delta moves addresses down as well as up.
    const uint32_t delta = base - image.imageBase;
    for (const pe::Fixup &fixup : image.fixups) {
        const uint64_t at = uint64_t{fixup.block} + fixup.offset;
        const auto where = [&] { return pe::Hex(at) + " (block " + pe::Hex(fixup.block) + ")"; };
        if (fixup.type != pe::kRelocationHighLow) {
            Refuse(file, "base relocation type " + std::to_string(fixup.type) + " at " + where() +
                             " is not one an i386 image uses: only 0 (padding) and 3 (a 32-bit "
                             "address) are");
        }
        // The sum is 64-bit, so it cannot wrap. With SizeOfImage 0x3000, a fixup at 0x2FFC passes
        // and one at 0x2FFD is refused. laidOut must hold at least SizeOfImage bytes.
        if (at + sizeof(uint32_t) > image.sizeOfImage) {
            Refuse(file, "the base relocation at " + where() +
                             " patches 4 bytes past the end of the image (SizeOfImage " +
                             pe::Hex(image.sizeOfImage) + ")");
        }
        uint32_t address;
        std::memcpy(&address, laidOut.data() + at, sizeof(address));
        // Image base 0x10000 and base 0x8000 give delta 0xFFFF8000, which turns 0x10400 into
        // 0x8400.
        address += delta;
        std::memcpy(laidOut.data() + at, &address, sizeof(address));
    }
}

}  // namespace standin
