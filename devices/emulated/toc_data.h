// READ TOC data of a CD-type unit holding one data track in one session.
// Runs on: the thread that submits the transfer to the bus, at its IRQL, as the unit answers.
#pragma once

#include <cstdint>
#include <optional>

#include "devices/emulated/cdb.h"
#include "devices/emulated/parameter_data.h"

namespace device {

// Empty when the CDB asks for a format or starting track this medium does not have.
std::optional<ParameterData> ReadTocData(const ReadTocCdb &cdb, std::uint64_t blocks);

}  // namespace device
