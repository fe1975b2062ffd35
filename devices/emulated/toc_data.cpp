#include "devices/emulated/toc_data.h"

#include "scsitext/big_endian.h"

namespace device {
namespace {

constexpr std::uint8_t kTocFormat = 0;
constexpr std::uint8_t kSessionInfoFormat = 1;
constexpr std::uint8_t kFirstTrack = 1;
constexpr std::uint8_t kLeadOut = 0xAA;
// ADR 1 (current position), CONTROL 4 (data track, recorded uninterrupted).
constexpr std::uint8_t kDataTrackAdrControl = 0x14;
constexpr std::size_t kDescriptorBytes = 8;

// MMC-6: LBA 0 is MSF 00:02:00; 75 frames a second, 60 seconds a minute.
void PutAddress(ParameterData &data, std::size_t offset, std::uint64_t lba, bool msf)
{
    if (!msf) {
        scsitext::WriteBigEndian(data, offset, 4, lba);
        return;
    }
    std::uint64_t frames = lba + 150;
    data[offset] = 0;
    data[offset + 1] = static_cast<std::uint8_t>(frames / (75 * 60));
    data[offset + 2] = static_cast<std::uint8_t>(frames / 75 % 60);
    data[offset + 3] = static_cast<std::uint8_t>(frames % 75);
}

void AddDescriptor(ParameterData &data, std::uint8_t track, std::uint64_t lba, bool msf)
{
    std::size_t offset = data.size();
    data.resize(offset + kDescriptorBytes, 0);
    data[offset + 1] = kDataTrackAdrControl;
    data[offset + 2] = track;
    PutAddress(data, offset + 4, lba, msf);
}

// The four-byte header: TOC DATA LENGTH counts the bytes after itself.
ParameterData WithHeader(ParameterData descriptors, std::uint8_t first, std::uint8_t last)
{
    ParameterData data(4, 0);
    scsitext::WriteBigEndian(data, 0, 2, descriptors.size() + 2);
    data[2] = first;
    data[3] = last;
    data.insert(data.end(), descriptors.begin(), descriptors.end());
    return data;
}

// Format 0000b: a descriptor for each track from the starting track on, then the lead-out.
// A starting track past the last track, other than the lead-out itself, is refused.
std::optional<ParameterData> Toc(const ReadTocCdb &cdb, std::uint64_t blocks)
{
    if (cdb.startingTrack > kFirstTrack && cdb.startingTrack != kLeadOut) {
        return std::nullopt;
    }
    ParameterData descriptors;
    if (cdb.startingTrack <= kFirstTrack) {
        AddDescriptor(descriptors, kFirstTrack, 0, cdb.msf);
    }
    AddDescriptor(descriptors, kLeadOut, blocks, cdb.msf);
    return WithHeader(std::move(descriptors), kFirstTrack, kFirstTrack);
}

// Format 0001b: the first track of the last session, which is the only session.
ParameterData SessionInfo(const ReadTocCdb &cdb)
{
    ParameterData descriptors;
    AddDescriptor(descriptors, kFirstTrack, 0, cdb.msf);
    return WithHeader(std::move(descriptors), 1, 1);
}

}  // namespace

// MMC-6 READ TOC/PMA/ATIP, formats 0000b and 0001b.
std::optional<ParameterData> ReadTocData(const ReadTocCdb &cdb, std::uint64_t blocks)
{
    switch (cdb.format) {
    case kTocFormat:
        return Toc(cdb, blocks);
    case kSessionInfoFormat:
        return SessionInfo(cdb);
    default:
        return std::nullopt;
    }
}

}  // namespace device
