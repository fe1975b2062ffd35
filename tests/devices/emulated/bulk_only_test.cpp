// The emulated USB device's bulk-only transport: the thirteen host/device cases of BOT 6.7 as a
// table, the CSW's tag and residue, an invalid CBW and the reset recovery that ends it, the
// class requests, the descriptors, and the transport faults the simulator scripts.
#include <gtest/gtest.h>

#include "platform/runtime/virtual_time_scheduler.h"
#include "standin/scsi.h"
#include "tests/devices/emulated/bulk_only_host.h"
#include "tests/devices/emulated/disk_harness.h"

namespace device::test {
namespace {

using standin::usb::Handshake;

constexpr std::uint16_t kPacket = 512;

class BulkOnly : public ::testing::Test {
protected:
    static std::vector<std::unique_ptr<UsbDisk>> Units(std::size_t count)
    {
        return test::Units(count, 64);
    }

    Bytes ReadBlock(std::uint32_t lba)
    {
        Exchange read = host_.Run(Read10Cdb(lba, 1), HostDirection::In, 512);
        return read.dataIn;
    }

    standin::VirtualTimeScheduler clock_;
    UsbMassStorage device_{Units(2), clock_};
    BulkOnlyHost host_{device_, kPacket};
};

struct ThirteenCase {
    const char *name;
    Bytes cdb;
    HostDirection host;
    std::uint32_t length;
    std::uint32_t moved;    // data-stage bytes that got through
    bool dataStalled;
    std::uint8_t status;
    std::uint32_t residue;  // checked unless the status is a phase error
};

class ThirteenCases : public BulkOnly, public ::testing::WithParamInterface<ThirteenCase> {};

TEST_P(ThirteenCases, AnswerAsTheTransportSays)
{
    const ThirteenCase &c = GetParam();
    Exchange exchange = host_.Run(c.cdb, c.host, c.length, Pattern(c.length, 5));
    ASSERT_TRUE(exchange.csw.has_value()) << "no CSW after the data stage";
    EXPECT_EQ(exchange.moved, c.moved);
    EXPECT_EQ(exchange.dataStalled, c.dataStalled);
    EXPECT_EQ(exchange.csw->signature, kCswSignature);
    EXPECT_EQ(exchange.csw->status, c.status);
    if (c.status != kPhaseError) {
        EXPECT_EQ(exchange.csw->residue, c.residue);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bot67, ThirteenCases,
    ::testing::Values(
        ThirteenCase{"1_HnDn", TestUnitReadyCdb(), HostDirection::None, 0, 0, false, kCommandPassed, 0},
        ThirteenCase{"2_HnDi", Read10Cdb(0, 1), HostDirection::None, 0, 0, false, kPhaseError, 0},
        ThirteenCase{"3_HnDo", Write10Cdb(0, 1), HostDirection::None, 0, 0, false, kPhaseError, 0},
        ThirteenCase{"4_HiDn", TestUnitReadyCdb(), HostDirection::In, 512, 0, true, kCommandPassed, 512},
        ThirteenCase{"5_HiDiShortPacket", InquiryCdb(36), HostDirection::In, 512, 36, false,
                     kCommandPassed, 476},
        ThirteenCase{"5_HiDiOnAPacketBoundary", Read10Cdb(0, 1), HostDirection::In, 1024, 512,
                     true, kCommandPassed, 512},
        ThirteenCase{"6_HiDi", Read10Cdb(0, 1), HostDirection::In, 512, 512, false, kCommandPassed, 0},
        ThirteenCase{"7_HiLessThanDi", Read10Cdb(0, 2), HostDirection::In, 512, 512, false,
                     kPhaseError, 0},
        ThirteenCase{"8_HiDo", Write10Cdb(0, 1), HostDirection::In, 512, 0, true, kPhaseError, 0},
        ThirteenCase{"9_HoDn", TestUnitReadyCdb(), HostDirection::Out, 512, 0, true, kCommandPassed, 512},
        ThirteenCase{"10_HoDi", Read10Cdb(0, 1), HostDirection::Out, 512, 0, true, kPhaseError, 0},
        ThirteenCase{"11_HoMoreThanDo", Write10Cdb(0, 1), HostDirection::Out, 1024, 512, true,
                     kCommandPassed, 512},
        ThirteenCase{"12_HoDo", Write10Cdb(0, 1), HostDirection::Out, 512, 512, false, kCommandPassed, 0},
        ThirteenCase{"13_HoLessThanDo", Write10Cdb(0, 2), HostDirection::Out, 512, 512, false,
                     kPhaseError, 0}),
    [](const ::testing::TestParamInfo<ThirteenCase> &param) { return std::string(param.param.name); });

// Only a write whose host length matches (case 12) or exceeds (case 11) the command's data
// reaches the medium; a host that sends too little (case 13) writes nothing.
TEST_F(BulkOnly, OnlyCompleteDataOutStagesWriteTheMedium)
{
    Bytes block = Pattern(512, 9);
    Bytes twice = block;
    twice.insert(twice.end(), block.begin(), block.end());
    host_.Run(Write10Cdb(3, 1), HostDirection::Out, 1024, twice);
    EXPECT_EQ(ReadBlock(3), block);
    host_.Run(Write10Cdb(5, 2), HostDirection::Out, 512, block);
    EXPECT_EQ(ReadBlock(5), Bytes(512, 0));
}

TEST_F(BulkOnly, CswEchoesTheTagAndAFailedCommandIsExplainedBySense)
{
    Exchange failed = host_.Run(Read10Cdb(64, 1), HostDirection::In, 512);
    ASSERT_TRUE(failed.csw);
    EXPECT_EQ(failed.csw->tag, 1u);
    EXPECT_EQ(failed.csw->status, kCommandFailed);
    EXPECT_TRUE(failed.dataStalled) << "nothing to send: the data stage stalls";
    EXPECT_EQ(failed.csw->residue, 512u);
    Exchange sense = host_.Run(RequestSenseCdb(18), HostDirection::In, 18);
    ASSERT_EQ(sense.dataIn.size(), 18u);
    EXPECT_EQ(sense.csw->tag, 2u);
    EXPECT_EQ(sense.dataIn[2] & 0x0F, 0x05) << "ILLEGAL REQUEST";
    EXPECT_EQ(sense.dataIn[12], 0x21) << "LBA out of range";
}

TEST_F(BulkOnly, SecondUnitAnswersItsOwnLun)
{
    Bytes block = Pattern(512, 3);
    host_.Run(Write10Cdb(0, 1), HostDirection::Out, 512, block, 1);
    EXPECT_EQ(ReadBlock(0), Bytes(512, 0)) << "unit 0 untouched";
    Exchange read = host_.Run(Read10Cdb(0, 1), HostDirection::In, 512, {}, 1);
    EXPECT_EQ(read.dataIn, block);
}

TEST_F(BulkOnly, InvalidCbwStallsBothPipesUntilResetRecovery)
{
    struct Case {
        const char *name;
        Bytes cbw;
    };
    Bytes badSignature = BulkOnlyHost::Cbw(7, 0, HostDirection::None, 0, TestUnitReadyCdb());
    badSignature[0] ^= 0xFF;
    Bytes shortCbw = BulkOnlyHost::Cbw(7, 0, HostDirection::None, 0, TestUnitReadyCdb());
    shortCbw.pop_back();
    Bytes noSuchLun = BulkOnlyHost::Cbw(7, 0, HostDirection::None, 2, TestUnitReadyCdb());
    Bytes noCdb = BulkOnlyHost::Cbw(7, 0, HostDirection::None, 0, {});
    for (const Case &c : {Case{"signature", badSignature}, Case{"31 bytes", shortCbw},
                          Case{"LUN", noSuchLun}, Case{"CDB length", noCdb}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host_.SendCbw(c.cbw), Handshake::Stall);
        Bytes room(kPacket);
        EXPECT_EQ(device_.BulkIn(kBulkInEndpoint, room).handshake, Handshake::Stall);
        device_.Control({0x02, 0x01, 0, kBulkInEndpoint, 0}, {});
        device_.Control({0x02, 0x01, 0, kBulkOutEndpoint, 0}, {});
        EXPECT_EQ(device_.BulkIn(kBulkInEndpoint, room).handshake, Handshake::Stall)
            << "clearing the halts alone does not end it";
        host_.ResetRecovery();
        Exchange next = host_.Run(TestUnitReadyCdb(), HostDirection::None, 0);
        ASSERT_TRUE(next.csw);
        EXPECT_EQ(next.csw->status, kCommandPassed);
    }
}

TEST_F(BulkOnly, CountsTheCommandsItTookAndReportsEachAsItsStatusGoes)
{
    std::vector<RequestTrace> seen;
    device_.Transport().SetObserver([&](const RequestTrace &trace) { seen.push_back(trace); });
    host_.Run(TestUnitReadyCdb(), HostDirection::None, 0);
    host_.Run(Read10Cdb(64, 1), HostDirection::In, 512);
    host_.SendCbw(BulkOnlyHost::Cbw(9, 0, HostDirection::None, 0, {}));
    EXPECT_EQ(device_.Transport().Commands(), 2u) << "an invalid CBW is no command";
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].cdb[0], SCSIOP_READ);
    EXPECT_EQ(seen[1].dataLength, 512u);
    EXPECT_EQ(seen[1].condition, Condition::LbaOutOfRange);
}

TEST_F(BulkOnly, GetMaxLunAnswersTheHighestUnitOrStalls)
{
    standin::usb::ControlReply reply = device_.Control({0xA1, 0xFE, 0, 0, 1}, {});
    EXPECT_EQ(reply.handshake, Handshake::Ack);
    EXPECT_EQ(reply.data, Bytes{1});
    MassStorageSettings settings;
    settings.stallGetMaxLun = true;
    UsbMassStorage single(Units(1), clock_, settings);
    EXPECT_EQ(single.Control({0xA1, 0xFE, 0, 0, 1}, {}).handshake, Handshake::Stall);
}

TEST_F(BulkOnly, DescriptorsNameAMassStorageBulkOnlyInterface)
{
    for (std::uint16_t packet : {std::uint16_t{64}, std::uint16_t{512}}) {
        SCOPED_TRACE(packet);
        MassStorageSettings settings;
        settings.bulkPacket = packet;
        UsbMassStorage device(Units(1), clock_, settings);
        Bytes configuration = device.Control({0x80, 0x06, 0x0200, 0, 255}, {}).data;
        ASSERT_EQ(configuration.size(), 32u);
        EXPECT_EQ(configuration[2], 32) << "total length";
        EXPECT_EQ(Bytes(configuration.begin() + 9 + 5, configuration.begin() + 9 + 8),
                  (Bytes{0x08, 0x06, 0x50}));
        EXPECT_EQ(configuration[18 + 2], kBulkInEndpoint);
        EXPECT_EQ(configuration[18 + 4] | configuration[18 + 5] << 8, packet);
        EXPECT_EQ(configuration[25 + 2], kBulkOutEndpoint);
        Bytes short8 = device.Control({0x80, 0x06, 0x0100, 0, 8}, {}).data;
        EXPECT_EQ(short8.size(), 8u) << "cut to the request's length";
        Bytes serial = device.Control({0x80, 0x06, 0x0303, 0x0409, 255}, {}).data;
        EXPECT_GE(serial.size(), 2u + 2 * 12) << "BOT 4.1.1: at least 12 digits";
    }
}

struct FaultCase {
    const char *name;
    TransportFault fault;
    Bytes cdb;
    HostDirection host;
    std::uint32_t length;
};

class TransportFaults : public BulkOnly, public ::testing::WithParamInterface<FaultCase> {};

// Each fault takes one command and the next one is served as usual (after the reset recovery
// a host does for the faults that call for one).
TEST_P(TransportFaults, TakeOneCommand)
{
    const FaultCase &c = GetParam();
    device_.Transport().Inject(c.fault);
    Bytes room(kPacket);
    Handshake cbw = host_.SendCbw(BulkOnlyHost::Cbw(40, c.length, c.host, 0, c.cdb));
    if (c.fault == TransportFault::NoAnswer) {
        EXPECT_EQ(cbw, Handshake::Nak);
        EXPECT_EQ(device_.BulkIn(kBulkInEndpoint, room).handshake, Handshake::Nak);
    } else {
        ASSERT_EQ(cbw, Handshake::Ack);
        standin::usb::InPacket first = device_.BulkIn(kBulkInEndpoint, {room.data(), c.length != 0 ? kPacket : kCswBytes});
        switch (c.fault) {
        case TransportFault::Stall: EXPECT_EQ(first.handshake, Handshake::Stall); break;
        case TransportFault::TransferError: EXPECT_EQ(first.handshake, Handshake::NoResponse); break;
        default: {
            ASSERT_EQ(first.handshake, Handshake::Ack);
            ASSERT_EQ(first.length, kCswBytes);
            Csw csw{static_cast<std::uint32_t>(room[0] | room[1] << 8 | room[2] << 16 | room[3] << 24),
                    room[4], 0, room[12]};
            EXPECT_TRUE(csw.signature != kCswSignature || csw.tag != 40 || csw.status == kPhaseError);
        }
        }
    }
    host_.ResetRecovery();
    Exchange next = host_.Run(TestUnitReadyCdb(), HostDirection::None, 0);
    ASSERT_TRUE(next.csw);
    EXPECT_EQ(next.csw->signature, kCswSignature);
    EXPECT_EQ(next.csw->status, kCommandPassed);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TransportFaults,
    ::testing::Values(FaultCase{"Stall", TransportFault::Stall, Read10Cdb(0, 1), HostDirection::In, 512},
                      FaultCase{"TransferError", TransportFault::TransferError, Read10Cdb(0, 1),
                                HostDirection::In, 512},
                      FaultCase{"BadSignature", TransportFault::BadCswSignature, TestUnitReadyCdb(),
                                HostDirection::None, 0},
                      FaultCase{"WrongTag", TransportFault::WrongCswTag, TestUnitReadyCdb(),
                                HostDirection::None, 0},
                      FaultCase{"PhaseError", TransportFault::PhaseError, TestUnitReadyCdb(),
                                HostDirection::None, 0},
                      FaultCase{"NoAnswer", TransportFault::NoAnswer, TestUnitReadyCdb(),
                                HostDirection::None, 0}),
    [](const ::testing::TestParamInfo<FaultCase> &param) { return std::string(param.param.name); });

TEST_F(BulkOnly, StalledDataStageLeavesHardwareErrorSenseForRequestSense)
{
    device_.Transport().Inject(TransportFault::Stall);
    Exchange stalled = host_.Run(Read10Cdb(0, 1), HostDirection::In, 512);
    ASSERT_TRUE(stalled.csw);
    EXPECT_TRUE(stalled.dataStalled);
    EXPECT_EQ(stalled.csw->status, kCommandFailed);
    Exchange sense = host_.Run(RequestSenseCdb(18), HostDirection::In, 18);
    ASSERT_EQ(sense.dataIn.size(), 18u);
    EXPECT_EQ(sense.dataIn[2] & 0x0F, 0x04) << "HARDWARE ERROR";
    Exchange after = host_.Run(RequestSenseCdb(18), HostDirection::In, 18);
    EXPECT_EQ(after.dataIn[2] & 0x0F, 0x00) << "told once";
}

}  // namespace
}  // namespace device::test
