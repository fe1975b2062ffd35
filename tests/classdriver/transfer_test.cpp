// Reads and writes as the class-driver model sends them: split into SRBs no longer than the
// adapter's MaximumTransferLength, block-contiguous, each with an autosense buffer whose sense
// data becomes the command's answer.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <random>

#include "tests/classdriver/class_driver_fixture.h"

namespace bulkscsi::test {
namespace {

using classdriver::BlockSpanOf;
using classdriver::IoStatus;
using classdriver::SenseCode;

// Not zero, so a transfer that ignored the start block would show, and the write test has blocks
// in front of the range to check.
constexpr std::uint32_t kFirstBlock = 5;

class Splitting : public ClassDriverTest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    // The SRBs of one operation code cover the blocks from kFirstBlock on, in order, each
    // within the adapter's limit.
    void ExpectPieces(UCHAR operationCode, std::uint32_t blocks)
    {
        ULONG limit = adapter->Config().MaximumTransferLength;
        auto pieces = RecordsOf(operationCode);
        // Rounds up to whole pieces. With 512-byte blocks and a limit of 65536 bytes, 300 blocks
        // are 153600 bytes and need 3 pieces, of 128, 128 and 44 blocks.
        ASSERT_EQ(pieces.size(), (std::uint64_t{blocks} * kBlockSize + limit - 1) / limit);
        // The block the next piece must start at. A gap, an overlap or a piece out of order breaks
        // the chain at the first wrong piece.
        std::uint32_t next = kFirstBlock;
        for (const auto &piece : pieces) {
            auto span = BlockSpanOf(piece.cdb);
            EXPECT_EQ(span.logicalBlock, next);
            // The length in the SRB and the block count in the CDB are set apart from each other
            // and have to agree.
            EXPECT_EQ(piece.dataLength, span.blocks * kBlockSize);
            EXPECT_LE(piece.dataLength, limit);
            next += span.blocks;
        }
        EXPECT_EQ(next, kFirstBlock + blocks);
    }
};

TEST_P(Splitting, ReadsAreSplitAtTheMaximumTransferLength)
{
    Boot();
    // Seeded with the block count, so each case sees the same bytes on every run.
    std::mt19937 random(GetParam());
    std::vector<std::uint8_t> medium(kDiskBlocks * kBlockSize);
    // Random contents make the blocks differ from one another, so a piece read from the wrong
    // place or put in the wrong part of the buffer would not compare equal.
    std::generate(medium.begin(), medium.end(), [&] { return random(); });
    WriteMedium(medium);
    std::vector<std::uint8_t> data(GetParam() * kBlockSize);

    ASSERT_TRUE(model->Read(0, kFirstBlock, data).Ok());

    ExpectPieces(SCSIOP_READ, GetParam());
    EXPECT_EQ(data, MediumBytes(kFirstBlock, data.size()));
}

TEST_P(Splitting, WritesAreSplitAtTheMaximumTransferLength)
{
    Boot();
    std::vector<std::uint8_t> data(GetParam() * kBlockSize);
    // Counts 1 to 255, then 0, and round again, so the data stands out from the zeros of the fresh
    // medium.
    std::iota(data.begin(), data.end(), 1);

    ASSERT_TRUE(model->Write(0, kFirstBlock, data).Ok());

    ExpectPieces(SCSIOP_WRITE, GetParam());
    auto medium = MediumBytes(0, kDiskBlocks * kBlockSize);
    auto first = medium.begin() + kFirstBlock * kBlockSize;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), first));
    // Nothing around the range was touched.
    EXPECT_TRUE(std::all_of(medium.begin(), first, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(first + data.size(), medium.end(), [](auto b) { return b == 0; }));
}

// One block, exactly one whole transfer, one block more, and several transfers with a rest.
INSTANTIATE_TEST_SUITE_P(Blocks, Splitting, ::testing::Values(1u, 128u, 129u, 300u));

// The data of each command the stick received, as addresses.
std::vector<const std::uint8_t *> DataAddresses(const CompanionDouble &stick)
{
    std::vector<const std::uint8_t *> addresses;
    for (const auto &request : stick.Requests()) {
        if (request.command && request.command->DataLength != 0) {
            addresses.push_back(static_cast<const std::uint8_t *>(
                DataAddress(*request.command)));
        }
    }
    return addresses;
}

// A caller's buffer in system memory goes in the SRBs themselves. Without a bounce buffer the
// driver hands the companion the SRB's own buffer, so the stick sees where each SRB's data lay:
// in the caller's buffer, piece after piece, both ways.
TEST_F(ClassDriverTest, DataInALentBufferGoInTheSrbsThemselves)
{
    standin::FailAllocationsOfSize(kBounceBufferBytes);
    Boot();
    constexpr std::size_t kBytes = 300 * kBlockSize;
    auto written = std::make_shared<standin::SystemBuffer>(kBytes);
    std::iota(written->data(), written->data() + kBytes, 3);
    std::size_t before = DataAddresses(stick).size();

    ASSERT_TRUE(model->Write(0, kFirstBlock, {written->data(), kBytes}, written).Ok());

    EXPECT_EQ(MediumBytes(kFirstBlock, kBytes),
              std::vector<std::uint8_t>(written->data(), written->data() + kBytes));
    auto read = std::make_shared<standin::SystemBuffer>(kBytes);
    ASSERT_TRUE(model->Read(0, kFirstBlock, {read->data(), kBytes}, read).Ok());
    EXPECT_TRUE(std::equal(read->data(), read->data() + kBytes, written->data()));

    auto addresses = DataAddresses(stick);
    std::size_t pieces = RecordsOf(SCSIOP_WRITE).size();
    ASSERT_EQ(RecordsOf(SCSIOP_READ).size(), pieces);
    ASSERT_EQ(addresses.size() - before, 2 * pieces);
    ULONG limit = adapter->Config().MaximumTransferLength;
    for (std::size_t i = 0; i < 2 * pieces; ++i) {
        const std::uint8_t *start = i < pieces ? written->data() : read->data();
        EXPECT_EQ(addresses[before + i], start + (i % pieces) * limit) << "piece " << i;
    }
}

TEST_F(ClassDriverTest, DataOutsideTheBufferNamedAsTheirOwnerAreRefused)
{
    Boot();
    auto owner = std::make_shared<standin::SystemBuffer>(4 * kBlockSize);
    std::vector<std::uint8_t> elsewhere(kBlockSize);
    std::span<std::uint8_t> pastTheEnd(owner->data() + kBlockSize, 4 * kBlockSize);

    EXPECT_THROW(model->Read(0, 0, elsewhere, owner), std::invalid_argument);
    EXPECT_THROW(model->Write(0, 0, pastTheEnd, owner), std::invalid_argument);
    EXPECT_TRUE(RecordsOf(SCSIOP_READ).empty());
    EXPECT_TRUE(RecordsOf(SCSIOP_WRITE).empty());
}

// One scripted device status and the answer expected for it. The sense code is written as sense
// key, additional code and qualifier: 02/3A/00 is a unit not ready because no medium is present.
struct SenseCase {
    const char *name;
    UCHAR operationCode;
    UCHAR deviceStatus;
    IoStatus status;
    SenseCode sense;
};

class Autosense : public ClassDriverTest, public ::testing::WithParamInterface<SenseCase> {};

TEST_P(Autosense, TheSenseDataOfTheSrbIsTheAnswer)
{
    const SenseCase &c = GetParam();
    Boot();
    // Only one error is scripted, and the command after it would succeed. If the model sent the
    // request again, the result would be a success instead of the expected status.
    stick.AnswerNext(c.operationCode, {c.deviceStatus});
    std::vector<std::uint8_t> data(4 * kBlockSize);

    auto result = c.operationCode == SCSIOP_WRITE ? model->Write(0, 0, data)
                                                  : model->Read(0, 0, data);

    EXPECT_EQ(result.status, c.status);
    // Compared whole, without the SRB_STATUS mask, because the flag that says the sense buffer was
    // filled is part of what is tested.
    EXPECT_EQ(result.srbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(result.scsiStatus, SCSISTAT_CHECK_CONDITION);
    // Has to stop the test when there is no sense data, as the next line dereferences it.
    ASSERT_TRUE(result.sense.has_value());
    EXPECT_EQ(*result.sense, c.sense);
    // A final error is not sent again.
    EXPECT_EQ(RecordsOf(c.operationCode).size(), 1u);
}

// The first three cases end as plain failures and differ only in their sense data; a missing
// medium has a status of its own.
INSTANTIATE_TEST_SUITE_P(
    Errors, Autosense,
    ::testing::Values(
        SenseCase{"WriteProtected", SCSIOP_WRITE, 0x40, IoStatus::Failed, {0x07, 0x27, 0x00}},
        SenseCase{"MediumError", SCSIOP_READ, 0x01, IoStatus::Failed, {0x03, 0x00, 0x00}},
        SenseCase{"HardwareError", SCSIOP_READ, 0x80, IoStatus::Failed, {0x04, 0x00, 0x00}},
        SenseCase{"NoMedium", SCSIOP_READ, 0x10, IoStatus::NoMedium, {0x02, 0x3A, 0x00}}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(ClassDriverTest, BringUpReadsIdentityCapacityAndWriteProtection)
{
    stick.Unit(0).SetWriteProtected(true);
    Boot();

    ASSERT_EQ(model->Units().size(), 1u);
    const auto &unit = model->Units()[0];
    EXPECT_EQ(unit.identity.vendor, "SCRIPTED");
    EXPECT_EQ(unit.identity.product, "Test Disk");
    EXPECT_EQ(unit.identity.revision, "0001");
    EXPECT_FALSE(unit.identity.removable) << "the stick says its medium is fixed";
    EXPECT_EQ(unit.capacity.blocks, kDiskBlocks);
    EXPECT_EQ(unit.capacity.blockSize, kBlockSize);
    EXPECT_TRUE(unit.writeProtected);
    EXPECT_TRUE(unit.ReadOnly());
}

}  // namespace
}  // namespace bulkscsi::test
