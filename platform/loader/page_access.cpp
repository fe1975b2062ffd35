// Each section's page access in the mapped image, as its characteristics say (load_steps.h).
// Runs on: the loading thread; no IRQL: outside the kernel model.
#include "platform/loader/load_steps.h"

#include <sys/mman.h>

namespace standin {
namespace {

int AccessOf(const pe::Section &section)
{
    int access = PROT_READ;
    if (section.IsWritable()) {
        access |= PROT_WRITE;
    }
    if (section.IsExecutable()) {
        access |= PROT_EXEC;
    }
    return access;
}

}  // namespace

void SetPageAccess(ImageMapping &mapping, const pe::Image &image)
{
    // Section addresses and extents are whole pages: the section alignment is a page or more.
    mapping.Protect(0, mapping.Size(), PROT_NONE);
    mapping.Protect(0, image.headersExtent, PROT_READ);
    for (const pe::Section &section : image.sections) {
        mapping.Protect(section.virtualAddress, section.extent, AccessOf(section));
    }
}

}  // namespace standin
