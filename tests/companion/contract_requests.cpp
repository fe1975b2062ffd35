/*
 * Builds the 10-byte read and write CDBs and fills the command record that carries one to the
 * companion.
 */
#include "tests/companion/contract_requests.h"

#include <algorithm>

namespace bulkscsi::test {
namespace {

Bytes Transfer10(UCHAR opcode, ULONG lba, USHORT blocks)
{
    // Address and count go high byte first: lba 0x01020304 fills bytes 2 to 5 with 01 02 03 04.
    return {opcode, 0, static_cast<UCHAR>(lba >> 24), static_cast<UCHAR>(lba >> 16), static_cast<UCHAR>(lba >> 8),
            static_cast<UCHAR>(lba), 0, static_cast<UCHAR>(blocks >> 8), static_cast<UCHAR>(blocks), 0};
}

}  // namespace

Bytes Read10(ULONG lba, USHORT blocks) { return Transfer10(0x28, lba, blocks); }
Bytes Write10(ULONG lba, USHORT blocks) { return Transfer10(0x2A, lba, blocks); }

USB_COMMAND_BLOCK &CommandRecord::Build(const Bytes &cdb, ULONG flags, ULONG dataLength)
{
    auto &record = *get();
    // Clears the last command's Status too; the data buffer keeps its old bytes.
    record = {};
    record.CdbLength = static_cast<UCHAR>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), record.Cdb);
    record.Flags = flags;
    record.DataBuffer = static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(data_.data()));
    record.DataLength = dataLength;
    return record;
}

}  // namespace bulkscsi::test
