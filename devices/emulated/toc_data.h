// READ TOC data of a CD-type unit holding one data track in one session.
#pragma once

#include <cstdint>
#include <optional>

#include "devices/emulated/cdb.h"
#include "devices/emulated/parameter_data.h"

namespace device {

// Empty when the CDB asks for a format or starting track this medium does not have.
std::optional<ParameterData> ReadTocData(const ReadTocCdb &cdb, std::uint64_t blocks);

}  // namespace device
