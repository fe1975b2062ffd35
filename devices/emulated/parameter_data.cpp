#include "devices/emulated/parameter_data.h"

#include <algorithm>

#include "scsitext/big_endian.h"

namespace device {
namespace {

constexpr std::uint8_t kCachingPage = 0x08;
constexpr std::uint8_t kAllPages = 0x3F;
constexpr std::uint8_t kSavedValues = 3;
constexpr std::size_t kBlockDescriptorBytes = 8;
constexpr std::size_t kCachingPageBytes = 20;

// SPC-4: ASCII fields are left-aligned and padded with spaces.
void PutAscii(ParameterData &data, std::size_t offset, std::size_t width, const std::string &text)
{
    std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(offset), width, std::uint8_t{' '});
    std::copy_n(text.begin(), std::min(width, text.size()),
                data.begin() + static_cast<std::ptrdiff_t>(offset));
}

// SBC-3 short LBA mode parameter block descriptor: a count that does not fit reads all ones.
ParameterData BlockDescriptor(const ModeSenseMedium &medium)
{
    ParameterData descriptor(kBlockDescriptorBytes, 0);
    scsitext::WriteBigEndian(descriptor, 0, 4, std::min<std::uint64_t>(medium.blocks, 0xFFFFFFFFu));
    scsitext::WriteBigEndian(descriptor, 5, 3, medium.blockSize);
    return descriptor;
}

// SBC-3 caching mode page: read cache on (RCD 0), write cache off (WCE 0), so every write is
// on the medium when the command completes. Nothing is changeable, so the changeable values
// are the same zero bits as the current ones.
ParameterData CachingPage()
{
    ParameterData page(kCachingPageBytes, 0);
    page[0] = kCachingPage;
    page[1] = kCachingPageBytes - 2;
    return page;
}

ParameterData ModePages(const ModeSenseCdb &cdb, const ModeSenseMedium &medium)
{
    bool wantsCaching = cdb.pageCode == kCachingPage || cdb.pageCode == kAllPages;
    return medium.cachingPage && wantsCaching
               ? CachingPage()
               : ParameterData{};
}

// SPC-4 mode parameter headers: MODE DATA LENGTH counts the bytes after itself; bit 7 of the
// device-specific parameter is WP for a direct-access unit (SBC-3).
ParameterData ModeHeader(bool tenByte, bool writeProtected, std::size_t descriptorBytes,
                         std::size_t totalBytes)
{
    std::uint8_t deviceSpecific = writeProtected ? 0x80 : 0x00;
    if (tenByte) {
        ParameterData header(8, 0);
        scsitext::WriteBigEndian(header, 0, 2, totalBytes - 2);
        header[3] = deviceSpecific;
        scsitext::WriteBigEndian(header, 6, 2, descriptorBytes);
        return header;
    }
    ParameterData header(4, 0);
    header[0] = static_cast<std::uint8_t>(totalBytes - 1);
    header[2] = deviceSpecific;
    header[3] = static_cast<std::uint8_t>(descriptorBytes);
    return header;
}

bool PageKnown(std::uint8_t pageCode, const ModeSenseMedium &medium)
{
    return pageCode == kAllPages || (medium.cachingPage && pageCode == kCachingPage);
}

}  // namespace

// SPC-4 standard INQUIRY data: version 0x06 (SPC-4), response data format 2, and the
// additional length counting the bytes after byte 4.
ParameterData StandardInquiryData(const InquiryIdentity &identity)
{
    ParameterData data(kStandardInquiryBytes, 0);
    data[0] = identity.deviceType;
    data[1] = identity.removable ? 0x80 : 0x00;
    data[2] = 0x06;
    data[3] = 0x02;
    data[4] = kStandardInquiryBytes - 5;
    PutAscii(data, 8, 8, identity.vendor);
    PutAscii(data, 16, 16, identity.product);
    PutAscii(data, 32, 4, identity.revision);
    return data;
}

// SPC-4 4.5.3 fixed format sense data, response code 0x70 (current error).
ParameterData FixedSenseData(SenseCode sense, std::optional<std::uint32_t> information)
{
    ParameterData data(kFixedSenseBytes, 0);
    data[0] = information ? 0xF0 : 0x70;
    data[2] = sense.key;
    if (information) {
        scsitext::WriteBigEndian(data, 3, 4, *information);
    }
    data[7] = kFixedSenseBytes - 8;
    data[12] = sense.asc;
    data[13] = sense.ascq;
    return data;
}

// SBC-3 READ CAPACITY(10) parameter data: the last LBA, all ones when it does not fit.
ParameterData ReadCapacity10Data(std::uint64_t blocks, std::uint32_t blockSize)
{
    ParameterData data(kReadCapacity10Bytes, 0);
    scsitext::WriteBigEndian(data, 0, 4, std::min<std::uint64_t>(blocks - 1, 0xFFFFFFFFu));
    scsitext::WriteBigEndian(data, 4, 4, blockSize);
    return data;
}

// There are no saved values, so page control 3 is refused like an unknown page (SPC-4 answers
// both with ILLEGAL REQUEST).
std::optional<ParameterData> ModeSenseData(const ModeSenseCdb &cdb, const ModeSenseMedium &medium)
{
    if (cdb.pageControl == kSavedValues || !PageKnown(cdb.pageCode, medium)) {
        return std::nullopt;
    }
    ParameterData descriptor =
        cdb.disableBlockDescriptors ? ParameterData{} : BlockDescriptor(medium);
    ParameterData pages = ModePages(cdb, medium);
    std::size_t headerBytes = cdb.tenByte ? 8 : 4;
    std::size_t total = headerBytes + descriptor.size() + pages.size();
    ParameterData data = ModeHeader(cdb.tenByte, medium.writeProtected, descriptor.size(), total);
    data.insert(data.end(), descriptor.begin(), descriptor.end());
    data.insert(data.end(), pages.begin(), pages.end());
    return data;
}

}  // namespace device
