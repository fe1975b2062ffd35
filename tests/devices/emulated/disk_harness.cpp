#include "tests/devices/emulated/disk_harness.h"

namespace device {
void PrintTo(Condition condition, std::ostream *out) { *out << NameOf(condition); }
}  // namespace device

namespace device::test {
namespace {

Bytes TenByte(std::uint8_t opcode, std::uint32_t lba, std::uint16_t length)
{
    Bytes cdb(10, 0);
    cdb[0] = opcode;
    scsitext::WriteBigEndian(cdb, 2, 4, lba);
    scsitext::WriteBigEndian(cdb, 7, 2, length);
    return cdb;
}

}  // namespace

Bytes TestUnitReadyCdb() { return Bytes(6, 0); }

Bytes RequestSenseCdb(std::uint8_t allocation) { return {0x03, 0, 0, 0, allocation, 0}; }

Bytes InquiryCdb(std::uint16_t allocation, bool vitalProductData, std::uint8_t page)
{
    Bytes cdb{0x12, static_cast<std::uint8_t>(vitalProductData ? 1 : 0), page, 0, 0, 0};
    scsitext::WriteBigEndian(cdb, 3, 2, allocation);
    return cdb;
}

Bytes ModeSense6Cdb(std::uint8_t page, std::uint8_t allocation, bool disableBlocks,
                    std::uint8_t pageControl)
{
    return {0x1A, static_cast<std::uint8_t>(disableBlocks ? 0x08 : 0),
            static_cast<std::uint8_t>(pageControl << 6 | page), 0, allocation, 0};
}

Bytes ModeSense10Cdb(std::uint8_t page, std::uint16_t allocation, bool disableBlocks,
                     std::uint8_t pageControl)
{
    Bytes cdb = TenByte(0x5A, 0, allocation);
    cdb[1] = disableBlocks ? 0x08 : 0;
    cdb[2] = static_cast<std::uint8_t>(pageControl << 6 | page);
    return cdb;
}

Bytes StartStopCdb(bool start, bool loadEject)
{
    return {0x1B, 0, 0, 0, static_cast<std::uint8_t>((loadEject ? 2 : 0) | (start ? 1 : 0)), 0};
}

Bytes PreventAllowCdb(bool prevent)
{
    return {0x1E, 0, 0, 0, static_cast<std::uint8_t>(prevent ? 1 : 0), 0};
}

Bytes ReadCapacityCdb() { return TenByte(0x25, 0, 0); }

Bytes Read10Cdb(std::uint32_t lba, std::uint16_t blocks) { return TenByte(0x28, lba, blocks); }

Bytes Write10Cdb(std::uint32_t lba, std::uint16_t blocks) { return TenByte(0x2A, lba, blocks); }

Bytes ReadTocCdb(bool msf, std::uint8_t format, std::uint8_t track, std::uint16_t allocation)
{
    Bytes cdb = TenByte(0x43, 0, allocation);
    cdb[1] = msf ? 0x02 : 0;
    cdb[2] = format;
    cdb[6] = track;
    return cdb;
}

Outcome Send(UsbDisk &disk, const Bytes &cdb, std::size_t dataLength, Time now,
            DataDirection direction)
{
    return SendOut(disk, cdb, Bytes(dataLength, kUnwritten), now, direction);
}

Outcome SendOut(UsbDisk &disk, const Bytes &cdb, Bytes data, Time now, DataDirection direction)
{
    Outcome outcome;
    outcome.data = std::move(data);
    outcome.result = disk.Execute(cdb, {outcome.data, direction}, now);
    return outcome;
}

Bytes SenseData(UsbDisk &disk) { return Send(disk, RequestSenseCdb(), 18).data; }

std::vector<std::unique_ptr<UsbDisk>> Units(std::size_t count, std::uint64_t capacityBlocks,
                                            DiskSettings settings)
{
    settings.capacityBlocks = capacityBlocks;
    std::vector<std::unique_ptr<UsbDisk>> units;
    for (std::size_t index = 0; index < count; ++index) {
        units.push_back(std::make_unique<UsbDisk>(settings));
    }
    return units;
}

Bytes Pattern(std::size_t bytes, std::uint8_t seed)
{
    Bytes data(bytes);
    for (std::size_t index = 0; index < bytes; ++index) {
        data[index] = static_cast<std::uint8_t>(seed + index * 7 + index / 251);
    }
    return data;
}

}  // namespace device::test
