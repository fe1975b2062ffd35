// Request entry: the function table, the busy answer, the failed adapter and miniport control.
#include <string>

#include "tests/adapter/miniport/miniport_fixture.h"

namespace bulkscsi::test {
namespace {

class DispatchTest : public MiniportTest {
protected:
    // Checks the completion sequence: RequestComplete for the SRB, then NextRequest.
    void ExpectCompletedWithNext(const TestSrb &srb)
    {
        auto log = adapter.Notifications();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].type, RequestComplete);
        EXPECT_EQ(log[0].srb, srb.get());
        EXPECT_EQ(log[1].type, NextRequest);
    }
};

struct FunctionCase {
    UCHAR function;
    UCHAR status;
};

class IdleAdapterFunction : public DispatchTest,
                            public ::testing::WithParamInterface<FunctionCase> {};

TEST_P(IdleAdapterFunction, IsAnsweredThroughTheCompletionSequence)
{
    TestSrb srb(GetParam().function);
    EXPECT_TRUE(adapter.StartIo(srb.get()));
    EXPECT_EQ(srb->SrbStatus, GetParam().status);
    EXPECT_EQ(ext->CurrentSrb, nullptr);
    EXPECT_FALSE(ext->CommandBusy);
    ExpectCompletedWithNext(srb);
}

INSTANTIATE_TEST_SUITE_P(
    FunctionTable, IdleAdapterFunction,
    ::testing::Values(FunctionCase{SRB_FUNCTION_ABORT_COMMAND, SRB_STATUS_ABORT_FAILED},
                      FunctionCase{SRB_FUNCTION_RESET_BUS, SRB_STATUS_SUCCESS},
                      FunctionCase{SRB_FUNCTION_SHUTDOWN, SRB_STATUS_INVALID_REQUEST},
                      FunctionCase{SRB_FUNCTION_FLUSH, SRB_STATUS_INVALID_REQUEST},
                      FunctionCase{SRB_FUNCTION_CLAIM_DEVICE, SRB_STATUS_INVALID_REQUEST},
                      FunctionCase{SRB_FUNCTION_RESET_DEVICE, SRB_STATUS_INVALID_REQUEST},
                      FunctionCase{0xFF, SRB_STATUS_INVALID_REQUEST}));

TEST_F(DispatchTest, SecondCommandWhileOneIsOutstandingGetsTheBusyAnswer)
{
    for (UCHAR function : {SRB_FUNCTION_EXECUTE_SCSI, SRB_FUNCTION_IO_CONTROL}) {
        SCOPED_TRACE("function " + std::to_string(function));
        TestSrb first;
        first.Cdb({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
        HoldCommand(first);
        adapter.ClearLog();

        TestSrb second(function, sizeof(SRB_IO_CONTROL));
        second.Cdb({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
        EXPECT_FALSE(adapter.StartIo(second.get()));
        EXPECT_EQ(second->SrbStatus, SRB_STATUS_BUSY);
        EXPECT_EQ(ext->CurrentSrb, first.get());
        EXPECT_TRUE(ext->CommandBusy);
        auto log = adapter.Notifications();
        ASSERT_EQ(log.size(), 1u) << "the busy answer gives no NextRequest";
        EXPECT_EQ(log[0].type, RequestComplete);
        EXPECT_EQ(log[0].srb, second.get());
    }
}

struct DropCase {
    UCHAR function;
    UCHAR status;
};

class OutstandingCommandDropped : public DispatchTest,
                                  public ::testing::WithParamInterface<DropCase> {};

// Aborts, bus resets and unknown functions let go of the outstanding request but leave its
// command with the worker.
TEST_P(OutstandingCommandDropped, CompletesTheNewRequestAndKeepsTheCommandBusy)
{
    TestSrb held;
    held.Cdb({SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    HoldCommand(held);
    TestSrb srb(GetParam().function);
    EXPECT_TRUE(adapter.StartIo(srb.get()));
    EXPECT_EQ(srb->SrbStatus, GetParam().status);
    EXPECT_EQ(ext->CurrentSrb, nullptr);
    EXPECT_TRUE(ext->CommandBusy);
    ExpectCompletedWithNext(srb);
}

INSTANTIATE_TEST_SUITE_P(
    Functions, OutstandingCommandDropped,
    ::testing::Values(DropCase{SRB_FUNCTION_ABORT_COMMAND, SRB_STATUS_SUCCESS},
                      DropCase{SRB_FUNCTION_RESET_BUS, SRB_STATUS_SUCCESS},
                      DropCase{SRB_FUNCTION_FLUSH, SRB_STATUS_INVALID_REQUEST}));

TEST_F(DispatchTest, CommandWhileTheWorkerStillHoldsTheRecordIsBusyWithNextRequest)
{
    ext->CommandBusy = TRUE;  // a dropped command is still with the worker
    TestSrb srb;
    srb.Cdb({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_TRUE(adapter.StartIo(srb.get()));
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_BUSY);
    EXPECT_EQ(ext->CurrentSrb, nullptr);
    ExpectCompletedWithNext(srb);
}

class FailedAdapterFunction : public DispatchTest,
                              public ::testing::WithParamInterface<UCHAR> {};

TEST_P(FailedAdapterFunction, IsAnsweredWithHardwareErrorSense)
{
    ext->DeviceFailed = TRUE;
    TestSrb srb(GetParam(), sizeof(SRB_IO_CONTROL));
    srb.Cdb({SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    EXPECT_TRUE(adapter.StartIo(srb.get()));
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(srb->ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(srb.sense()[2] & 0x0F, SCSI_SENSE_HARDWARE_ERROR);
    EXPECT_FALSE(ext->CommandBusy) << "no command reaches translation";
    EXPECT_TRUE(ext->DeviceFailed);
    ExpectCompletedWithNext(srb);

    TestSrb noSense(GetParam(), sizeof(SRB_IO_CONTROL), 0);
    adapter.StartIo(noSense.get());
    EXPECT_EQ(noSense->SrbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(noSense->ScsiStatus, SCSISTAT_CHECK_CONDITION);
}

INSTANTIATE_TEST_SUITE_P(EveryFunction, FailedAdapterFunction,
                         ::testing::Values(SRB_FUNCTION_EXECUTE_SCSI, SRB_FUNCTION_IO_CONTROL,
                                           SRB_FUNCTION_ABORT_COMMAND, SRB_FUNCTION_RESET_BUS,
                                           SRB_FUNCTION_SHUTDOWN));

TEST_F(DispatchTest, ResetControllerChangesNothingForAnyPath)
{
    TestSrb held;
    HoldCommand(held);
    std::vector<UCHAR> before(adapter.ExtensionAs<UCHAR>(),
                              adapter.ExtensionAs<UCHAR>() + sizeof(ADAPTER_EXTENSION));
    for (ULONG path : {0u, 1u, 7u, 255u}) {
        EXPECT_TRUE(adapter.ResetBus(path));
    }
    std::vector<UCHAR> after(adapter.ExtensionAs<UCHAR>(),
                             adapter.ExtensionAs<UCHAR>() + sizeof(ADAPTER_EXTENSION));
    EXPECT_EQ(before, after);
    EXPECT_TRUE(adapter.Notifications().empty());
}

// Miniport control requests.

struct ControlCase {
    const char *signature;
    ULONG code;
    UCHAR status;
};

class MiniportControl : public DispatchTest,
                        public ::testing::WithParamInterface<ControlCase> {};

// The header is written byte by byte, as a caller's buffer at an odd address holds it; the
// driver must read it there without a misaligned access (UBSan checks in the 64-bit build).
TEST_P(MiniportControl, AnswersBySignatureAndCodeWithoutWritingTheBuffer)
{
    const auto &c = GetParam();
    constexpr ULONG kBytes = sizeof(SRB_IO_CONTROL) + 16;
    for (ULONG offset : {0u, 1u, 3u}) {
        SCOPED_TRACE("header at offset " + std::to_string(offset));
        TestSrb srb(SRB_FUNCTION_IO_CONTROL, kBytes + offset);
        std::memset(srb.data(), 0x5C, kBytes + offset);
        SRB_IO_CONTROL header{};
        header.HeaderLength = sizeof(SRB_IO_CONTROL);
        std::memcpy(header.Signature, c.signature, 8);
        header.ControlCode = c.code;
        std::memcpy(srb.data() + offset, &header, sizeof(header));
        srb->DataBuffer = srb.data() + offset;
        srb->DataTransferLength = kBytes;
        std::vector<UCHAR> before(srb.data(), srb.data() + kBytes + offset);

        adapter.ClearLog();
        EXPECT_TRUE(adapter.StartIo(srb.get()));
        EXPECT_EQ(srb->SrbStatus, c.status);
        EXPECT_EQ(std::vector<UCHAR>(srb.data(), srb.data() + kBytes + offset), before);
        EXPECT_FALSE(ext->CommandBusy) << "nothing is sent to the device";
        EXPECT_FALSE(adapter.TimerArmed());
        ExpectCompletedWithNext(srb);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, MiniportControl,
    ::testing::Values(
        ControlCase{"SCSIDISK", 0x1B0502, SRB_STATUS_SELECTION_TIMEOUT},
        ControlCase{"scsidisk", 0x1B0502, SRB_STATUS_SELECTION_TIMEOUT},
        ControlCase{"scsidisk", 0x1B0509, SRB_STATUS_SELECTION_TIMEOUT},
        ControlCase{"ScsiDisk", 0x1B0505, SRB_STATUS_SELECTION_TIMEOUT},
        ControlCase{"SCSIDISK", 0x1B0500, SRB_STATUS_INVALID_REQUEST},
        ControlCase{"SCSIDISK", 0x1B0501, SRB_STATUS_INVALID_REQUEST},
        ControlCase{"SCSIDISK", 0x1B050A, SRB_STATUS_INVALID_REQUEST},
        ControlCase{"SCSIDISK", 0x0, SRB_STATUS_INVALID_REQUEST},
        ControlCase{"SCSIDISK", 0xFFFFFFFF, SRB_STATUS_INVALID_REQUEST}));

TEST_F(DispatchTest, ControlSignatureDifferingInAnyByteIsRefusedEvenForSmartCodes)
{
    for (int position = 0; position < 8; ++position) {
        SCOPED_TRACE("byte " + std::to_string(position));
        TestSrb srb(SRB_FUNCTION_IO_CONTROL, sizeof(SRB_IO_CONTROL));
        auto *header = reinterpret_cast<SRB_IO_CONTROL *>(srb.data());
        std::memcpy(header->Signature, "SCSIDISK", 8);
        header->Signature[position] = '_';
        header->ControlCode = IOCTL_SCSI_MINIPORT_READ_SMART_ATTRIBS;
        adapter.StartIo(srb.get());
        EXPECT_EQ(srb->SrbStatus, SRB_STATUS_INVALID_REQUEST);
    }
}

// The header is read only when the request carries a whole one. The short buffer is exactly
// as long as it says, so a read past it is caught by AddressSanitizer in the 64-bit build.
TEST_F(DispatchTest, ControlWithoutAWholeHeaderIsInvalid)
{
    TestSrb missing(SRB_FUNCTION_IO_CONTROL, 0);
    missing->DataTransferLength = sizeof(SRB_IO_CONTROL);
    EXPECT_TRUE(adapter.StartIo(missing.get()));
    EXPECT_EQ(missing->SrbStatus, SRB_STATUS_INVALID_REQUEST);

    TestSrb shortHeader(SRB_FUNCTION_IO_CONTROL, sizeof(SRB_IO_CONTROL) - 1);
    std::memcpy(shortHeader.data() + 4, "SCSIDISK", 8);
    EXPECT_TRUE(adapter.StartIo(shortHeader.get()));
    EXPECT_EQ(shortHeader->SrbStatus, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(ext->CurrentSrb, nullptr);
}

}  // namespace
}  // namespace bulkscsi::test
