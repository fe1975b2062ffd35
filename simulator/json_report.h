// The report as JSON, for scripts and tests: the same facts as the text report, with exact
// numbers (bytes, microseconds) instead of rounded ones.
// Runs on: the simulator's main thread, once the world is down; no IRQL: outside the kernel
// model.
#pragma once

#include <ostream>

#include "simulator/report.h"

namespace sim {

void WriteJson(const RunReport &report, std::ostream &out);

}  // namespace sim
