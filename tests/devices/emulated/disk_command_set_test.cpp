// The disk model's command set on a ready unit: each command's outcome and the data it returns.
#include <gtest/gtest.h>

#include <string>

#include "devices/emulated/backing_store.h"
#include "tests/devices/emulated/disk_harness.h"

namespace device::test {
namespace {

struct CommandCase {
    std::string name;
    UnitKind kind;
    Bytes cdb;
    std::size_t dataLength;
    Condition condition;
    std::uint32_t bytesMoved;
};

std::ostream &operator<<(std::ostream &out, const CommandCase &c) { return out << c.name; }

Bytes Opcode(std::uint8_t opcode, std::size_t length)
{
    Bytes cdb(length, 0);
    cdb[0] = opcode;
    return cdb;
}

class CommandSet : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandSet, AnswersWithItsOutcomeAndData)
{
    const CommandCase &c = GetParam();
    DiskSettings settings;
    settings.kind = c.kind;
    settings.capacityBlocks = 1000;
    UsbDisk disk(settings);

    Outcome outcome = Send(disk, c.cdb, c.dataLength);

    EXPECT_EQ(outcome.result.condition, c.condition);
    EXPECT_EQ(outcome.Status(), DeviceStatusOf(c.condition));
    EXPECT_EQ(outcome.result.bytesMoved, c.bytesMoved);
}

// Mode data: header 4 (6-byte) or 8 (10-byte), block descriptor 8, caching page 20.
INSTANTIATE_TEST_SUITE_P(
    Disk, CommandSet,
    ::testing::Values(
        CommandCase{"TestUnitReady", UnitKind::Disk, TestUnitReadyCdb(), 0, Condition::Good, 0},
        CommandCase{"Inquiry", UnitKind::Disk, InquiryCdb(36), 36, Condition::Good, 36},
        CommandCase{"InquiryCutToAllocation", UnitKind::Disk, InquiryCdb(5), 36, Condition::Good,
                    5},
        CommandCase{"InquiryLongerBufferIsAShortTransfer", UnitKind::Disk, InquiryCdb(96), 96,
                    Condition::Good, 36},
        CommandCase{"InquiryVitalProductData", UnitKind::Disk, InquiryCdb(36, true, 0x80), 36,
                    Condition::InvalidField, 0},
        CommandCase{"InquiryPageWithoutEvpd", UnitKind::Disk, InquiryCdb(36, false, 0x80), 36,
                    Condition::InvalidField, 0},
        CommandCase{"InquiryMoreThanTheBufferTakes", UnitKind::Disk, InquiryCdb(36), 20,
                    Condition::DataPhaseError, 0},
        CommandCase{"ModeSense6AllPages", UnitKind::Disk, ModeSense6Cdb(0x3F, 255), 255,
                    Condition::Good, 32},
        CommandCase{"ModeSense6Caching", UnitKind::Disk, ModeSense6Cdb(0x08, 255), 255,
                    Condition::Good, 32},
        CommandCase{"ModeSense6NoBlockDescriptor", UnitKind::Disk,
                    ModeSense6Cdb(0x3F, 255, true), 255, Condition::Good, 24},
        CommandCase{"ModeSense6HeaderOnly", UnitKind::Disk, ModeSense6Cdb(0x3F, 4), 4,
                    Condition::Good, 4},
        CommandCase{"ModeSense10AllPages", UnitKind::Disk, ModeSense10Cdb(0x3F, 255), 255,
                    Condition::Good, 36},
        CommandCase{"ModeSenseUnknownPage", UnitKind::Disk, ModeSense6Cdb(0x1C, 255), 255,
                    Condition::InvalidField, 0},
        CommandCase{"ModeSenseSavedValues", UnitKind::Disk, ModeSense6Cdb(0x3F, 255, false, 3),
                    255, Condition::InvalidField, 0},
        CommandCase{"ModeSenseChangeableValues", UnitKind::Disk,
                    ModeSense10Cdb(0x08, 255, true, 1), 255, Condition::Good, 28},
        CommandCase{"StartStopWithoutLoadEject", UnitKind::Disk, StartStopCdb(true, false), 0,
                    Condition::Good, 0},
        CommandCase{"PreventMediumRemoval", UnitKind::Disk, PreventAllowCdb(true), 0,
                    Condition::Good, 0},
        CommandCase{"ReadCapacity", UnitKind::Disk, ReadCapacityCdb(), 8, Condition::Good, 8},
        CommandCase{"ReadCapacityIntoShortBuffer", UnitKind::Disk, ReadCapacityCdb(), 4,
                    Condition::DataPhaseError, 0},
        CommandCase{"ReadCapacityAddressWithoutPmi", UnitKind::Disk,
                    Bytes{0x25, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 8, Condition::InvalidField, 0},
        CommandCase{"SynchronizeCacheToTheLastBlock", UnitKind::Disk, Opcode(0x35, 10), 0,
                    Condition::Good, 0},
        CommandCase{"SynchronizeCacheOfTheLastBlocks", UnitKind::Disk,
                    Bytes{0x35, 0, 0, 0, 0x03, 0xE6, 0, 0, 2, 0}, 0, Condition::Good, 0},
        CommandCase{"SynchronizeCacheBeyondTheMedium", UnitKind::Disk,
                    Bytes{0x35, 0, 0, 0, 0x03, 0xE7, 0, 0, 2, 0}, 0, Condition::LbaOutOfRange, 0},
        CommandCase{"SynchronizeCacheFromBeyondTheMedium", UnitKind::Disk,
                    Bytes{0x35, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0}, 0, Condition::LbaOutOfRange, 0},
        CommandCase{"VerifyIsNotSupported", UnitKind::Disk, Opcode(0x2F, 10), 0,
                    Condition::InvalidOpcode, 0},
        CommandCase{"ReadTocOnADisk", UnitKind::Disk, ReadTocCdb(false, 0, 0, 100), 100,
                    Condition::InvalidOpcode, 0},
        CommandCase{"CdbShorterThanItsGroup", UnitKind::Disk, Bytes{0x28, 0, 0, 0, 0, 1}, 512,
                    Condition::InvalidField, 0},
        CommandCase{"NoCdbAtAll", UnitKind::Disk, Bytes{}, 0, Condition::InvalidField, 0},
        CommandCase{"CdSynchronizeCache", UnitKind::CdRom, Opcode(0x35, 10), 0, Condition::Good,
                    0},
        CommandCase{"CdReadToc", UnitKind::CdRom, ReadTocCdb(false, 0, 0, 100), 100,
                    Condition::Good, 20},
        CommandCase{"CdHasNoCachingPage", UnitKind::CdRom, ModeSense6Cdb(0x08, 255), 255,
                    Condition::InvalidField, 0},
        CommandCase{"CdAllPagesIsHeaderAndDescriptor", UnitKind::CdRom,
                    ModeSense6Cdb(0x3F, 255), 255, Condition::Good, 12}),
    [](const ::testing::TestParamInfo<CommandCase> &param) { return param.param.name; });

// A memory medium that counts the flushes asked of it, and fails them when told to.
class FlushRecordingStore final : public BackingStore {
public:
    FlushRecordingStore(unsigned &flushes, bool fails) : flushes_(flushes), fails_(fails) {}

    std::uint64_t Size() const override { return memory_.Size(); }
    bool ReadOnly() const override { return false; }
    bool Read(std::uint64_t offset, std::span<std::uint8_t> bytes) override
    {
        return memory_.Read(offset, bytes);
    }
    bool Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override
    {
        return memory_.Write(offset, bytes);
    }
    void Flush() override
    {
        ++flushes_;
        if (fails_) {
            throw StoreError("the test's store cannot flush");
        }
    }

private:
    MemoryStore memory_{64 * 512};
    unsigned &flushes_;
    bool fails_;
};

// The cache the host asks to be written back is the store's: each SYNCHRONIZE CACHE flushes it,
// and one that cannot be made durable is a write error the host hears of.
TEST(SynchronizeCache, FlushesTheStoreAndReportsAFlushThatFails)
{
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the flush fails" : "the flush succeeds");
        unsigned flushes = 0;
        UsbDisk disk(DiskSettings{}, std::make_unique<FlushRecordingStore>(flushes, fails));
        ASSERT_EQ(SendOut(disk, Write10Cdb(1, 1), Pattern(512, 3)).result.condition,
                  Condition::Good);
        EXPECT_EQ(flushes, 0u) << "a write alone asks for no flush";

        Outcome outcome = Send(disk, Opcode(0x35, 10));

        EXPECT_EQ(outcome.result.condition, fails ? Condition::WriteError : Condition::Good);
        EXPECT_EQ(flushes, 1u);
        EXPECT_EQ(SenseData(disk)[12], fails ? 0x0C : 0x00) << "WRITE ERROR, once reported";
    }
}

// Without a medium there is no cache of it to write back.
TEST(SynchronizeCache, NeedsAMedium)
{
    DiskSettings settings;
    settings.mediumPresent = false;
    UsbDisk disk(settings);
    EXPECT_EQ(Send(disk, Opcode(0x35, 10)).result.condition, Condition::NoMedium);
}

// As the target system's stick answered: a disk that is not made removable says it is fixed.
TEST(Inquiry, ADiskIsFixedByDefault)
{
    UsbDisk disk(DiskSettings{});
    EXPECT_EQ(Send(disk, InquiryCdb(36), 36).data.at(1), 0x00);
}

TEST(Inquiry, StandardDataNamesTheUnit)
{
    struct Case {
        UnitKind kind;
        bool removable;
        std::uint8_t deviceType;
        std::uint8_t removableBit;
    };
    for (Case c : {Case{UnitKind::Disk, true, 0x00, 0x80}, Case{UnitKind::Disk, false, 0x00, 0},
                   Case{UnitKind::CdRom, true, 0x05, 0x80},
                   Case{UnitKind::CdRom, false, 0x05, 0x80}}) {
        SCOPED_TRACE(testing::Message() << "device type " << int(c.deviceType) << " removable "
                                        << c.removable);
        DiskSettings settings;
        settings.kind = c.kind;
        settings.removable = c.removable;
        settings.vendor = "ACME";
        settings.product = "Flash Drive";
        settings.revision = "2.1";
        UsbDisk disk(settings);

        Bytes data = Send(disk, InquiryCdb(36), 36).data;

        EXPECT_EQ(data[0], c.deviceType);
        EXPECT_EQ(data[1], c.removableBit);
        EXPECT_EQ(data[3] & 0x0F, 2) << "response data format";
        EXPECT_EQ(data[4], 31) << "additional length";
        EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "ACME    ");
        EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 32), "Flash Drive     ");
        EXPECT_EQ(std::string(data.begin() + 32, data.begin() + 36), "2.1 ");
    }
}

TEST(Inquiry, RefusesIdentityStringsThatDoNotFit)
{
    struct Case {
        std::string vendor, product, revision;
    };
    for (const Case &c : {Case{"NINECHARS", "p", "r"}, Case{"v", "seventeen chars!!", "r"},
                          Case{"v", "p", "12345"}, Case{"tab\t", "p", "r"}}) {
        SCOPED_TRACE(c.vendor + "/" + c.product + "/" + c.revision);
        DiskSettings settings;
        settings.vendor = c.vendor;
        settings.product = c.product;
        settings.revision = c.revision;
        EXPECT_THROW(UsbDisk{settings}, std::invalid_argument);
    }
}

TEST(ReadCapacity, ReportsLastBlockAndBlockLengthBigEndian)
{
    struct Case {
        UnitKind kind;
        std::uint64_t blocks;
        std::uint32_t lastLba;
        std::uint32_t blockLength;
    };
    for (Case c : {Case{UnitKind::Disk, 1000, 999, 512},
                   Case{UnitKind::CdRom, 300000, 299999, 2048},
                   Case{UnitKind::Disk, std::uint64_t{1} << 33, 0xFFFFFFFF, 512}}) {
        SCOPED_TRACE(testing::Message() << c.blocks << " blocks of " << c.blockLength);
        DiskSettings settings;
        settings.kind = c.kind;
        settings.capacityBlocks = c.blocks;
        UsbDisk disk(settings);

        Bytes data = Send(disk, ReadCapacityCdb(), 8).data;

        EXPECT_EQ(scsitext::ReadBigEndian(data, 0, 4), c.lastLba);
        EXPECT_EQ(scsitext::ReadBigEndian(data, 4, 4), c.blockLength);
    }
    DiskSettings settings;
    settings.capacityBlocks = 0x01020304;
    UsbDisk disk(settings);
    EXPECT_EQ(Send(disk, ReadCapacityCdb(), 8).data, (Bytes{0x01, 0x02, 0x03, 0x03, 0, 0, 2, 0}));
}

// Where MODE SENSE puts the WP bit: byte 2 of the 6-byte header, byte 3 of the 10-byte one.
TEST(ModeSense, WriteProtectBitFollowsEveryReasonForIt)
{
    enum class Protection { None, Setting, ReadOnlyStore, CdMedium, SetLater };
    struct Case {
        Protection protection;
        bool expected;
    };
    for (Case c : {Case{Protection::None, false}, Case{Protection::Setting, true},
                   Case{Protection::ReadOnlyStore, true}, Case{Protection::CdMedium, true},
                   Case{Protection::SetLater, true}}) {
        SCOPED_TRACE(testing::Message() << "protection case " << int(c.protection));
        DiskSettings settings;
        settings.writeProtected = c.protection == Protection::Setting;
        settings.kind = c.protection == Protection::CdMedium ? UnitKind::CdRom : UnitKind::Disk;
        std::unique_ptr<BackingStore> store;
        if (c.protection == Protection::ReadOnlyStore) {
            store = std::make_unique<MemoryStore>(512 * 64, StoreAccess::ReadOnly);
        }
        UsbDisk disk(settings, std::move(store));
        if (c.protection == Protection::SetLater) {
            disk.SetWriteProtected(true);
        }

        Bytes six = Send(disk, ModeSense6Cdb(0x3F, 255), 255).data;
        Bytes ten = Send(disk, ModeSense10Cdb(0x3F, 255), 255).data;

        EXPECT_EQ((six[2] & 0x80) != 0, c.expected);
        EXPECT_EQ((ten[3] & 0x80) != 0, c.expected);
    }
}

TEST(ModeSense, HeaderAndBlockDescriptorDescribeTheMedium)
{
    DiskSettings settings;
    settings.capacityBlocks = 0x123456;
    UsbDisk disk(settings);

    Bytes six = Send(disk, ModeSense6Cdb(0x08, 255), 255).data;
    EXPECT_EQ(six[0], 31) << "mode data length counts the bytes after itself";
    EXPECT_EQ(six[3], 8) << "block descriptor length";
    EXPECT_EQ(scsitext::ReadBigEndian(six, 4, 4), 0x123456u) << "number of blocks";
    EXPECT_EQ(scsitext::ReadBigEndian(six, 9, 3), 512u) << "block length";
    EXPECT_EQ(six[12], 0x08) << "caching page code";
    EXPECT_EQ(six[13], 18) << "caching page length";

    Bytes ten = Send(disk, ModeSense10Cdb(0x08, 255), 255).data;
    EXPECT_EQ(scsitext::ReadBigEndian(ten, 0, 2), 34u);
    EXPECT_EQ(scsitext::ReadBigEndian(ten, 6, 2), 8u);
    EXPECT_EQ(scsitext::ReadBigEndian(ten, 8, 4), 0x123456u);
    EXPECT_EQ(ten[16], 0x08);
}

TEST(RequestSense, ReportsTheLastErrorOnceInFixedFormat)
{
    UsbDisk disk(DiskSettings{});
    ASSERT_EQ(Send(disk, Bytes{0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}).result.condition,
              Condition::InvalidOpcode);

    Outcome sense = Send(disk, RequestSenseCdb(18), 18);
    EXPECT_EQ(sense.result.condition, Condition::Good);
    EXPECT_EQ(sense.result.bytesMoved, 18u);
    EXPECT_EQ(sense.data[0], 0x70) << "current error, fixed format, no INFORMATION";
    EXPECT_EQ(sense.data[2], 0x05) << "ILLEGAL REQUEST";
    EXPECT_EQ(sense.data[7], 10) << "additional sense length";
    EXPECT_EQ(sense.data[12], 0x20) << "INVALID COMMAND OPERATION CODE";
    EXPECT_EQ(sense.data[13], 0x00);

    Bytes again = SenseData(disk);
    EXPECT_EQ(again[2], 0x00) << "NO SENSE once reported";
    EXPECT_EQ(again[12], 0x00);
}

TEST(RequestSense, IsCutToItsAllocationLength)
{
    UsbDisk disk(DiskSettings{});
    Send(disk, InquiryCdb(36, true, 0x83), 36);

    Outcome sense = Send(disk, RequestSenseCdb(8), 18);

    EXPECT_EQ(sense.result.bytesMoved, 8u);
    EXPECT_EQ(sense.data[2], 0x05);
    EXPECT_EQ(sense.data[12], kUnwritten) << "past the allocation length nothing is written";
}

TEST(HardwareFault, FailsEveryCommandButRequestSenseUntilCleared)
{
    UsbDisk disk(DiskSettings{});
    disk.SetHardwareFault(true);

    for (const Bytes &cdb : {TestUnitReadyCdb(), InquiryCdb(36), Read10Cdb(0, 1)}) {
        SCOPED_TRACE(int(cdb[0]));
        Outcome outcome = Send(disk, cdb, cdb[0] == 0x28 ? 512 : cdb[0] == 0x12 ? 36 : 0);
        EXPECT_EQ(outcome.result.condition, Condition::HardwareFault);
        EXPECT_EQ(outcome.Status(), 0x80);
    }
    EXPECT_EQ(SenseData(disk)[2], 0x04) << "HARDWARE ERROR";

    disk.SetHardwareFault(false);
    EXPECT_EQ(Send(disk, TestUnitReadyCdb()).result.condition, Condition::Good);
}

}  // namespace
}  // namespace device::test
