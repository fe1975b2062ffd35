// READ TOC on a CD-type unit: one data track in one session, addresses as LBA or MSF.
#include <gtest/gtest.h>

#include "tests/devices/emulated/disk_harness.h"

namespace device::test {
namespace {

constexpr std::uint64_t kBlocks = 270000;  // an hour of CD frames, 75 a second

UsbDisk MakeCd()
{
    DiskSettings settings;
    settings.kind = UnitKind::CdRom;
    settings.capacityBlocks = kBlocks;
    return UsbDisk(settings);
}

struct Descriptor {
    std::uint8_t track;
    Bytes address;
};

void ExpectDescriptor(const Bytes &data, std::size_t offset, const Descriptor &expected)
{
    EXPECT_EQ(data[offset + 1], 0x14) << "ADR 1, CONTROL data track";
    EXPECT_EQ(data[offset + 2], expected.track);
    EXPECT_EQ(Bytes(data.begin() + offset + 4, data.begin() + offset + 8), expected.address);
}

TEST(ReadToc, TocListsTheDataTrackAndTheLeadOut)
{
    struct Case {
        bool msf;
        Bytes trackStart;
        Bytes leadOut;
    };
    // Lead-out at LBA 270000: frame 270150 is 60:02:00.
    for (const Case &c : {Case{false, {0, 0, 0, 0}, {0x00, 0x04, 0x1E, 0xB0}},
                          Case{true, {0, 0, 2, 0}, {0, 60, 2, 0}}}) {
        SCOPED_TRACE(c.msf ? "MSF" : "LBA");
        UsbDisk cd = MakeCd();

        Outcome outcome = Send(cd, ReadTocCdb(c.msf, 0, 0, 804), 804);

        ASSERT_EQ(outcome.result.condition, Condition::Good);
        EXPECT_EQ(outcome.result.bytesMoved, 20u);
        EXPECT_EQ(scsitext::ReadBigEndian(outcome.data, 0, 2), 18u) << "TOC data length";
        EXPECT_EQ(outcome.data[2], 1) << "first track";
        EXPECT_EQ(outcome.data[3], 1) << "last track";
        ExpectDescriptor(outcome.data, 4, {1, c.trackStart});
        ExpectDescriptor(outcome.data, 12, {0xAA, c.leadOut});
    }
}

TEST(ReadToc, StartingTrackSelectsTheDescriptors)
{
    struct Case {
        std::uint8_t startingTrack;
        Condition expected;
        std::uint32_t bytesMoved;
    };
    for (Case c : {Case{0, Condition::Good, 20}, Case{1, Condition::Good, 20},
                   Case{0xAA, Condition::Good, 12}, Case{2, Condition::InvalidField, 0}}) {
        SCOPED_TRACE(int(c.startingTrack));
        UsbDisk cd = MakeCd();
        Outcome outcome = Send(cd, ReadTocCdb(false, 0, c.startingTrack, 804), 804);
        EXPECT_EQ(outcome.result.condition, c.expected);
        EXPECT_EQ(outcome.result.bytesMoved, c.bytesMoved);
        if (c.startingTrack == 0xAA) {
            ExpectDescriptor(outcome.data, 4, {0xAA, {0x00, 0x04, 0x1E, 0xB0}});
        }
    }
}

TEST(ReadToc, SessionInfoNamesTheFirstTrackOfTheOnlySession)
{
    UsbDisk cd = MakeCd();
    Outcome outcome = Send(cd, ReadTocCdb(true, 1, 0, 12), 12);

    ASSERT_EQ(outcome.result.condition, Condition::Good);
    EXPECT_EQ(scsitext::ReadBigEndian(outcome.data, 0, 2), 10u);
    EXPECT_EQ(outcome.data[2], 1) << "first session";
    EXPECT_EQ(outcome.data[3], 1) << "last session";
    ExpectDescriptor(outcome.data, 4, {1, {0, 0, 2, 0}});
}

TEST(ReadToc, UnknownFormatAndShortAllocation)
{
    UsbDisk cd = MakeCd();
    EXPECT_EQ(Send(cd, ReadTocCdb(false, 2, 0, 804), 804).result.condition,
              Condition::InvalidField);
    Outcome header = Send(cd, ReadTocCdb(false, 0, 0, 4), 4);
    EXPECT_EQ(header.result.condition, Condition::Good);
    EXPECT_EQ(header.result.bytesMoved, 4u);
    EXPECT_EQ(scsitext::ReadBigEndian(header.data, 0, 2), 18u) << "the length still counts the whole TOC";
}

}  // namespace
}  // namespace device::test
