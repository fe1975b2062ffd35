// Big-endian SCSI fields: read and written at any offset and width, neighbours untouched.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "scsitext/big_endian.h"

namespace scsitext {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Field {
    std::size_t offset;
    std::size_t width;
    std::uint64_t value;
    Bytes bytes;  // the whole buffer with the field in place, 0xEE elsewhere
};

const std::array kFields{
    Field{0, 1, 0x5A, {0x5A, 0xEE, 0xEE}},
    Field{1, 2, 0x1234, {0xEE, 0x12, 0x34, 0xEE}},
    Field{5, 3, 0x000200, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x00, 0x02, 0x00}},
    Field{2, 4, 0x00012345, {0xEE, 0xEE, 0x00, 0x01, 0x23, 0x45, 0xEE}},
    Field{0, 8, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
};

TEST(BigEndian, ReadsTheFieldMostSignificantByteFirst)
{
    for (const Field &field : kFields) {
        SCOPED_TRACE(field.value);
        EXPECT_EQ(ReadBigEndian(field.bytes, field.offset, field.width), field.value);
    }
}

TEST(BigEndian, WritesOnlyTheFieldsBytes)
{
    for (const Field &field : kFields) {
        SCOPED_TRACE(field.value);
        Bytes buffer(field.bytes.size(), 0xEE);
        WriteBigEndian(buffer, field.offset, field.width, field.value);
        EXPECT_EQ(buffer, field.bytes);
    }
}

TEST(BigEndian, WritesTheLowBytesOfAValueWiderThanItsField)
{
    Bytes buffer(2, 0);
    WriteBigEndian(buffer, 0, 2, 0xABCDEF);
    EXPECT_EQ(buffer, (Bytes{0xCD, 0xEF}));
}

}  // namespace
}  // namespace scsitext
