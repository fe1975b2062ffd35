// The record-level companion as the driver meets it: an interface of its class to open, and the
// probe, the logical-unit count and the command requests, completed at once or pending.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/record_companion.h"
#include "platform/runtime/inline_scheduler.h"
#include "platform/runtime/virtual_time_scheduler.h"
#include "tests/support/companion_requests.h"
#include "tests/devices/emulated/disk_harness.h"
#include "tests/support/kernel_test.h"
#include "contract/bulk_interface.h"

namespace bulkscsi::test {
// The double answers from the emulated disk; these tests build its commands with the disk
// tests' helpers.
using namespace device;
using namespace device::test;
namespace {

// The qualified name is needed: inside this function a plain Units finds the function itself,
// which takes one argument, and hides the harness's function of the same name.
std::vector<std::unique_ptr<UsbDisk>> Units(std::size_t count)
{
    return device::test::Units(count, 256);
}

class CompanionRequests : public bulkscsi::test::KernelTest {
protected:
    // The scheduler decides when a companion's completions run: atOnce_ inside the sending call,
    // virtualTime_ only when the test advances it. Both belong to the fixture, so they outlive the
    // companions that test bodies create as locals.
    standin::InlineScheduler atOnce_;
    standin::VirtualTimeScheduler virtualTime_;
};

TEST_F(CompanionRequests, RegistersAnEnabledInterfaceOfTheBulkClassThatOpensToItsDevice)
{
    RecordCompanion companion(Units(1), atOnce_);

    PWSTR list = nullptr;
    ASSERT_EQ(IoGetDeviceInterfaces(&GUID_CLASS_I82930_BULK, nullptr, 0, &list), STATUS_SUCCESS);
    ASSERT_NE(list, nullptr);
    // The list is a run of zero-terminated names closed by an empty one; building a string from it
    // takes the first name only.
    EXPECT_EQ(std::u16string(list), companion.InterfaceName());
    ExFreePool(list);

    // RtlInitUnicodeString copies no characters. The link points into this string, which therefore
    // has to live until the open is done.
    std::u16string name = companion.InterfaceName();
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, name.c_str());
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&link, COMPANION_DESIRED_ACCESS, &file, &device),
              STATUS_SUCCESS);
    EXPECT_EQ(device, companion.Device());
    // The open returned a referenced file object, and that reference is the caller's to drop. It
    // goes last, after the device pointer has been compared.
    ObfDereferenceObject(file);
}

TEST_F(CompanionRequests, InterfaceGoesWithTheCompanion)
{
    { RecordCompanion companion(Units(1), atOnce_); }
    PWSTR list = nullptr;
    // With no interface enabled the result is still an allocated list that holds just its
    // terminator, not a null pointer, so it is checked for emptiness and freed as usual.
    IoGetDeviceInterfaces(&GUID_CLASS_I82930_BULK, nullptr, 0, &list);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], u'\0') << "no interface is left enabled";
    ExFreePool(list);
}

TEST_F(CompanionRequests, ProbeAnswersWithTheStatusSetUnlessToldOtherwise)
{
    // CallStatus is already the final status here, because the companions of this test complete
    // inside the call.
    auto probe = [](RecordCompanion &companion) {
        return SentRequest(companion.Device(), IOCTL_BULK_PROBE, nullptr).CallStatus();
    };
    RecordCompanion companion(Units(1), atOnce_);
    EXPECT_EQ(probe(companion), STATUS_SUCCESS);

    companion.SetProbeStatus(STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(probe(companion), STATUS_DEVICE_NOT_CONNECTED);

    // The status can also be given at construction, so the very first probe is refused without a
    // call to SetProbeStatus.
    RecordCompanion refusing(Units(1), atOnce_, {.probeStatus = STATUS_UNSUCCESSFUL});
    EXPECT_EQ(probe(refusing), STATUS_UNSUCCESSFUL);
}

TEST_F(CompanionRequests, WithoutAnInterfaceNobodyFindsTheDevice)
{
    RecordCompanion hidden(Units(1), atOnce_, {.interface = InterfaceRegistration::None});
    EXPECT_TRUE(hidden.InterfaceName().empty());
    PWSTR list = nullptr;
    ASSERT_EQ(IoGetDeviceInterfaces(&GUID_CLASS_I82930_BULK, nullptr, 0, &list), STATUS_SUCCESS);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], u'\0');
    ExFreePool(list);
    EXPECT_EQ(SentRequest(hidden.Device(), IOCTL_BULK_PROBE, nullptr).CallStatus(),
              STATUS_SUCCESS)
        << "the device itself still answers whoever holds it";
}

TEST_F(CompanionRequests, LunCountFillsTheFirstByteOnly)
{
    // Covers both ends of the accepted range, no units and 16; 17 units throw, as checked after
    // the loop.
    for (std::size_t count : {0u, 1u, 3u, 16u}) {
        SCOPED_TRACE(count);
        RecordCompanion companion(Units(count), atOnce_);
        standin::SystemBuffer buffer(2);
        // Both bytes start as 0xEE, so a written zero differs from a byte left alone. With three
        // units the buffer goes from EE EE to 03 EE.
        buffer.data()[0] = 0xEE;
        buffer.data()[1] = 0xEE;

        SentRequest request(companion.Device(), IOCTL_BULK_GET_LUN_COUNT, buffer.data());

        EXPECT_EQ(request.CallStatus(), STATUS_SUCCESS);
        EXPECT_EQ(buffer.data()[0], count);
        EXPECT_EQ(buffer.data()[1], 0xEE);
    }
    EXPECT_THROW(RecordCompanion(Units(17), atOnce_), std::invalid_argument);
}

TEST_F(CompanionRequests, CommandCompletedAtOnceHasRunWhenTheCallReturns)
{
    RecordCompanion companion(Units(2), atOnce_);
    // Addressed to the second of two units, so the record's Lun has to be honoured for the command
    // to reach it.
    CommandRecord record(1, device::test::InquiryCdb(36), 36, CMD_FLAG_DATA_IN | CMD_FLAG_DIRECT);
    // Status is four bytes wide and the answer changes only the lowest. This is why
    // CommandRecord::Status() cuts the field down to one byte before tests compare it.
    record.Block().Status = 0xFFFFFFFF;

    SentRequest request(companion.Device(), IOCTL_BULK_SEND_COMMAND, &record.Block());

    EXPECT_EQ(request.CallStatus(), STATUS_SUCCESS);
    EXPECT_TRUE(request.Completed());
    EXPECT_EQ(record.Block().Status, 0xFFFFFF00u) << "only the byte at offset 32 is the device's";
    // Standard INQUIRY data keeps the vendor identification in bytes 8 to 15, without a
    // terminator, hence the string built from a range.
    EXPECT_EQ(std::string(record.Data() + 8, record.Data() + 16), "BULKSCSI");
}

// With a scheduler that defers, a command's request stays pending until the scheduler runs its
// completion; the data is there then.
TEST_F(CompanionRequests, PendingCommandCompletesWhenItsSchedulerRunsIt)
{
    RecordCompanion companion(Units(1), virtualTime_);
    Bytes written = Pattern(4096, 17);
    // Eight blocks from block 8 on, 8 * 512 = 4096 bytes; the read further down names the same
    // blocks to fetch them back.
    CommandRecord write(0, Write10Cdb(8, 8), 4096, CMD_FLAG_DATA_OUT);
    std::copy(written.begin(), written.end(), write.Data());

    SentRequest request(companion.Device(), IOCTL_BULK_SEND_COMMAND, &write.Block());

    EXPECT_EQ(request.CallStatus(), STATUS_PENDING);
    EXPECT_EQ(virtualTime_.NextDue(), Time{0}) << "a record-level answer takes no time";
    EXPECT_FALSE(request.Completed());
    // The clock does not move, yet this runs the completion: it is due at time zero, and advancing
    // to a time includes what is due at that time.
    virtualTime_.AdvanceTo(Time{0});
    ASSERT_TRUE(request.Completed());
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(write.Status(), CMD_STATUS_SUCCESS);

    CommandRecord read(0, Read10Cdb(8, 8), 4096, CMD_FLAG_DATA_IN);
    SentRequest readRequest(companion.Device(), IOCTL_BULK_SEND_COMMAND, &read.Block());
    EXPECT_EQ(readRequest.CallStatus(), STATUS_PENDING);
    // The advance must come before the wait, since virtual time moves only when the test moves it.
    virtualTime_.AdvanceBy(Duration(1));
    EXPECT_EQ(readRequest.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read.DataBytes(), written);
}

TEST_F(CompanionRequests, ProbeAndCountMayBePendingToo)
{
    RecordCompanion companion(Units(2), virtualTime_);
    standin::SystemBuffer count(2);

    SentRequest probe(companion.Device(), IOCTL_BULK_PROBE, nullptr);
    SentRequest lunCount(companion.Device(), IOCTL_BULK_GET_LUN_COUNT, count.data());
    EXPECT_EQ(probe.CallStatus(), STATUS_PENDING);
    EXPECT_EQ(lunCount.CallStatus(), STATUS_PENDING);

    // Returns how many completions ran: one for the probe and one for the count, both due without
    // any time passing.
    EXPECT_EQ(virtualTime_.AdvanceBy(Duration::zero()), 2u);
    EXPECT_EQ(probe.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(lunCount.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(count.data()[0], 2);
}

// Whatever the outcome, the request itself succeeds: the outcome travels only in Status.
TEST_F(CompanionRequests, OutcomeTravelsInTheRecordsStatus)
{
    // One fault for each row of the table below. The first five concern the state of the unit, the
    // last two a record that the companion cannot carry out.
    enum class Fault { None, Ejected, WriteProtected, BadBlock, Hardware, NoSuchUnit, LongCdb };
    struct Case {
        Fault fault;
        std::uint8_t status;
    };
    for (Case c : {Case{Fault::None, CMD_STATUS_SUCCESS},
                   Case{Fault::Ejected, CMD_STATUS_NO_MEDIUM},
                   Case{Fault::WriteProtected, CMD_STATUS_WRITE_PROTECTED},
                   Case{Fault::BadBlock, CMD_STATUS_MEDIUM_ERROR},
                   Case{Fault::Hardware, CMD_STATUS_HARDWARE_ERROR},
                   Case{Fault::NoSuchUnit, CMD_STATUS_HARDWARE_ERROR},
                   Case{Fault::LongCdb, CMD_STATUS_HARDWARE_ERROR}}) {
        SCOPED_TRACE(int(c.fault));
        // A new companion for each case, so an ejected medium or a bad block does not carry over
        // into the next.
        RecordCompanion companion(Units(1), atOnce_);
        UsbDisk &unit = companion.Unit(0);
        if (c.fault == Fault::Ejected) unit.Eject();
        if (c.fault == Fault::WriteProtected) unit.SetWriteProtected(true);
        // The range starts at block 2 and is one block long, exactly the block that the command
        // writes.
        if (c.fault == Fault::BadBlock) unit.AddBadRange({2, 1});
        if (c.fault == Fault::Hardware) unit.SetHardwareFault(true);
        // The companion has unit 0 only, so Lun 1 names a unit that does not exist.
        CommandRecord record(c.fault == Fault::NoSuchUnit ? 1 : 0, Write10Cdb(2, 1), 512,
                             CMD_FLAG_DATA_OUT);
        // The constructor took the length from the real CDB. Only the length is overwritten, so
        // the record claims 17 bytes while the command bytes stay valid.
        if (c.fault == Fault::LongCdb) record.Block().CdbLength = 17;

        SentRequest request(companion.Device(), IOCTL_BULK_SEND_COMMAND, &record.Block());

        EXPECT_EQ(request.CallStatus(), STATUS_SUCCESS);
        EXPECT_EQ(record.Status(), c.status);
    }
}

TEST_F(CompanionRequests, DataBufferOutsideSystemMemoryIsReportedAndNotTouched)
{
    RecordCompanion companion(Units(1), atOnce_);
    CommandRecord record(0, Read10Cdb(0, 1), 512, CMD_FLAG_DATA_IN);
    // Cleared after construction, which had stored a valid address. DataLength stays 512, so the
    // read still has data to deliver and nowhere to put it.
    record.Block().DataBuffer = 0;

    SentRequest request(companion.Device(), IOCTL_BULK_SEND_COMMAND, &record.Block());

    EXPECT_EQ(record.Status(), CMD_STATUS_HARDWARE_ERROR);
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::CommandDataOutsideSystemMemory);
}

TEST_F(CompanionRequests, StoppedCompanionHoldsRequestsUntilItGoes)
{
    // Declared before the companion so that it outlives it: the companion still writes a status
    // into the record when it is destroyed.
    CommandRecord record(0, TestUnitReadyCdb(), 0, 0);
    // Held by pointer so that the test can destroy the companion while its request is still
    // pending.
    auto companion = std::make_unique<RecordCompanion>(Units(1), virtualTime_);
    companion->StopAnswering();

    SentRequest request(companion->Device(), IOCTL_BULK_SEND_COMMAND, &record.Block());
    EXPECT_EQ(request.CallStatus(), STATUS_PENDING);
    virtualTime_.AdvanceBy(std::chrono::seconds(60));
    EXPECT_FALSE(request.Completed()) << "a hung device never answers";
    // Nothing is queued with the scheduler, so no further advance could complete the request; only
    // the companion's end does.
    EXPECT_EQ(virtualTime_.Waiting(), 0u);

    companion.reset();
    // Destruction completes the request with a failure of its own, unlike the faults above, where
    // the request succeeds and only the record tells of the error.
    EXPECT_EQ(request.Wait(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(record.Status(), CMD_STATUS_HARDWARE_ERROR);
}

TEST_F(CompanionRequests, UnknownControlCodeIsAnInvalidRequest)
{
    RecordCompanion companion(Units(1), atOnce_);
    // Two different refusals are checked: a control code the companion does not know, and a known
    // command code that arrives without a record.
    ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 9, METHOD_BUFFERED, FILE_ANY_ACCESS);
    EXPECT_EQ(SentRequest(companion.Device(), code, nullptr).CallStatus(),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(SentRequest(companion.Device(), IOCTL_BULK_SEND_COMMAND, nullptr).CallStatus(),
              STATUS_INVALID_PARAMETER);
}

TEST_F(CompanionRequests, ObserverSeesEachAnsweredRequestOnce)
{
    RecordCompanion companion(Units(1), virtualTime_);
    std::vector<RequestTrace> traces;
    companion.SetObserver([&](const RequestTrace &trace) { traces.push_back(trace); });
    // With the medium gone the command fails, so the trace must carry the device's condition and
    // not just the fact that a request ended.
    companion.Unit(0).Eject();
    CommandRecord record(0, device::test::ReadCapacityCdb(), 8, CMD_FLAG_DATA_IN | CMD_FLAG_DIRECT);

    SentRequest probe(companion.Device(), IOCTL_BULK_PROBE, nullptr);
    SentRequest command(companion.Device(), IOCTL_BULK_SEND_COMMAND, &record.Block());
    EXPECT_TRUE(traces.empty()) << "traced when answered, not when received";
    // Runs both completions, in the order the requests were sent. The traces below are read by
    // that order.
    virtualTime_.AdvanceBy(std::chrono::seconds(1));

    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].ioControlCode, IOCTL_BULK_PROBE);
    EXPECT_EQ(traces[1].ioControlCode, IOCTL_BULK_SEND_COMMAND);
    // 0x25 is the operation code of READ CAPACITY (10), the command in the record.
    EXPECT_EQ(traces[1].cdb[0], 0x25);
    EXPECT_EQ(traces[1].dataLength, 8u);
    EXPECT_EQ(traces[1].condition, Condition::NoMedium);
    // Stays zero although the clock was moved by a second: the answer was due at the moment of
    // sending, and the size of the advance does not count.
    EXPECT_EQ(traces[1].duration, Duration::zero()) << "a record-level answer takes no time";
}

}  // namespace
}  // namespace bulkscsi::test
