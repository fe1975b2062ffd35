// One fact about the layout of the records and constants that the driver shares with the
// platform. The probe is compiled twice, against the kit headers of the i386 toolchain and
// against the stand-in, and both compiles lay their facts out in this one format, so that the
// kit's image can be read back on the host and compared entry by entry.
// Runs on: no code of its own; the images' accessors on the test's thread, at no IRQL.
#pragma once

#include <stdint.h>

namespace layout {

enum ProbeKind : uint32_t {
    kProbeRecord = 1,    // first: size, second: alignment
    kProbeField = 2,     // first: offset, second: size
    kProbeBits = 3,      // first: first bit (byte * 8 + bit), second: width in bits
    kProbeConstant = 4,  // first: value as 32 bits, second: 0
};

// Names are stored inline, so the image carries no pointer and needs no relocation.
struct ProbeEntry {
    char name[96];
    uint32_t kind;
    uint32_t first;
    uint32_t second;
};

struct ProbeHeader {
    char magic[16];
    uint32_t entrySize;
    uint32_t count;
};

inline constexpr char kProbeMagic[16] = "bulkscsi-layout";

// The section the kit's compile puts its image in, to be cut out of the object file.
#define LAYOUT_PROBE_SECTION ".probe"

// A probe image: a header, then header.count entries.
struct ProbeBytes {
    const unsigned char *data;
    uint32_t size;
};

// The image of this program's own compile of the probe (the host's).
ProbeBytes CompiledProbeImage();
// The image of the kit's compile, cut out of its object file at build time.
ProbeBytes KitProbeImage();

}  // namespace layout
