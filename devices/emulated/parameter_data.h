// The parameter data a direct-access or CD-type unit returns: standard INQUIRY data, fixed-format
// sense data, READ CAPACITY(10) data and MODE SENSE data. Each builder returns the whole data;
// the caller cuts it to the CDB's allocation length.
// Runs on: the thread that submits the transfer to the bus, at its IRQL, as the unit answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/emulated/cdb.h"
#include "devices/emulated/conditions.h"

namespace device {

using ParameterData = std::vector<std::uint8_t>;

struct InquiryIdentity {
    std::uint8_t deviceType;  // peripheral device type: 0x00 direct access, 0x05 CD/DVD
    bool removable;
    std::string vendor;    // at most 8 printable ASCII characters
    std::string product;   // at most 16
    std::string revision;  // at most 4
};

// The peripheral device types of SPC-4 INQUIRY data that the emulated units take.
inline constexpr std::uint8_t kDirectAccessDevice = 0x00;
inline constexpr std::uint8_t kCdDvdDevice = 0x05;

inline constexpr std::size_t kStandardInquiryBytes = 36;
inline constexpr std::size_t kFixedSenseBytes = 18;
inline constexpr std::size_t kReadCapacity10Bytes = 8;

ParameterData StandardInquiryData(const InquiryIdentity &identity);

// Fixed-format sense data; information, when given, fills the INFORMATION field and sets VALID.
ParameterData FixedSenseData(SenseCode sense, std::optional<std::uint32_t> information);

ParameterData ReadCapacity10Data(std::uint64_t blocks, std::uint32_t blockSize);

struct ModeSenseMedium {
    bool writeProtected;
    bool cachingPage;  // the unit has an SBC caching mode page
    std::uint64_t blocks;
    std::uint32_t blockSize;
};

// Empty when the CDB asks for a page or page control this unit does not have.
std::optional<ParameterData> ModeSenseData(const ModeSenseCdb &cdb, const ModeSenseMedium &medium);

}  // namespace device
