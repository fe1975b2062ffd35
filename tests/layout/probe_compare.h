// Reading a layout probe image back and comparing the kit's facts with the host's.
// Runs on: the test's thread; no IRQL: outside the kernel model.
#pragma once

#include "tests/layout/probe_format.h"

#include <string>
#include <vector>

namespace layout {

struct DecodedProbe {
    std::vector<ProbeEntry> entries;
    std::string error;  // empty when the image is sound
};

DecodedProbe DecodeProbe(ProbeBytes image);

// One line per difference, naming the entry and both measurements, e.g.
// "SCSI_REQUEST_BLOCK.DataBuffer: kit offset 24, host 28".
std::vector<std::string> CompareProbes(const std::vector<ProbeEntry> &kit,
                                       const std::vector<ProbeEntry> &host);

}  // namespace layout
