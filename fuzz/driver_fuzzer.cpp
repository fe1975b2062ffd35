// libFuzzer target: the booted driver driven by the input, read as a sequence of actions. SRBs
// of any function, CDB, unit, flags and lengths, with buffers of exactly their length; the
// companion answering with any device status, any amount of data, a failed request, late or
// never; the unit's medium taken out, put in, write-protected or bad; aborts and bus resets
// while a command is out; the port driver's clock moving. The oracles are BootedDriver's.
// Runs on: libFuzzer's thread, one input at a time; the driver at the levels
// fuzz/booted_driver.h gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "contract/bulk_interface.h"
#include "fuzz/booted_driver.h"

namespace {

using bulkscsi::test::TestSrb;

constexpr int kMostActions = 64;

// The commands the driver knows come more often than chance would bring them.
constexpr std::array<UCHAR, 13> kOperationCodes = {
    SCSIOP_TEST_UNIT_READY, SCSIOP_REQUEST_SENSE, SCSIOP_INQUIRY,  SCSIOP_MODE_SENSE,
    SCSIOP_START_STOP_UNIT, SCSIOP_MEDIUM_REMOVAL, SCSIOP_READ_CAPACITY, SCSIOP_READ,
    SCSIOP_WRITE,           SCSIOP_VERIFY,         SCSIOP_READ_TOC,      SCSIOP_MODE_SENSE10,
    0x35};
// Lengths at the edges of a block, a page and the bounce buffer.
constexpr std::array<ULONG, 14> kLengths = {0,    1,    18,   36,    192,   511,   512,
                                            513,  2048, 4095, 4097,  65535, 65536, 65537};
constexpr std::array<UCHAR, 8> kFunctions = {
    SRB_FUNCTION_EXECUTE_SCSI, SRB_FUNCTION_EXECUTE_SCSI, SRB_FUNCTION_EXECUTE_SCSI,
    SRB_FUNCTION_IO_CONTROL,   SRB_FUNCTION_ABORT_COMMAND, SRB_FUNCTION_RESET_BUS,
    SRB_FUNCTION_SHUTDOWN,     SRB_FUNCTION_FLUSH};
constexpr std::array<NTSTATUS, 5> kRequestStatuses = {
    STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_DEVICE_NOT_CONNECTED, NTSTATUS(0x80000005),
    NTSTATUS(0x40000000)};

template <typename Value, std::size_t N>
Value Pick(FuzzedDataProvider &input, const std::array<Value, N> &choices)
{
    return choices[input.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

ULONG Length(FuzzedDataProvider &input)
{
    return input.ConsumeBool() ? Pick(input, kLengths)
                               : input.ConsumeIntegralInRange<ULONG>(0, 70000);
}

// A miniport control header at any offset of the buffer, with the signature nearly right.
void WriteControlHeader(FuzzedDataProvider &input, TestSrb &srb)
{
    ULONG length = srb->DataTransferLength;
    if (length < sizeof(SRB_IO_CONTROL)) {
        return;
    }
    SRB_IO_CONTROL header{};
    header.HeaderLength = sizeof(header);
    std::memcpy(header.Signature, input.ConsumeBool() ? "SCSIDISK" : "scsiDisk", 8);
    if (input.ConsumeBool()) {
        header.Signature[input.ConsumeIntegralInRange(0, 7)] = input.ConsumeIntegral<UCHAR>();
    }
    header.ControlCode = input.ConsumeBool()
                             ? input.ConsumeIntegralInRange<ULONG>(0x1B0500, 0x1B050A)
                             : input.ConsumeIntegral<ULONG>();
    ULONG offset = input.ConsumeIntegralInRange<ULONG>(0, length - sizeof(header));
    std::memcpy(srb.data() + offset, &header, sizeof(header));
    srb->DataBuffer = srb.data() + offset;
    srb->DataTransferLength = length - offset;
}

std::unique_ptr<TestSrb> MakeSrb(FuzzedDataProvider &input, UCHAR function)
{
    ULONG dataBytes = Length(input);
    auto srb = std::make_unique<TestSrb>(function, dataBytes,
                                         input.ConsumeIntegralInRange<ULONG>(0, 32));
    SCSI_REQUEST_BLOCK &s = *srb->get();
    std::vector<UCHAR> cdb = input.ConsumeBytes<UCHAR>(sizeof(s.Cdb));
    std::copy(cdb.begin(), cdb.end(), s.Cdb);
    s.Cdb[0] = input.ConsumeBool() ? Pick(input, kOperationCodes) : s.Cdb[0];
    s.CdbLength = input.ConsumeBool() ? input.ConsumeIntegralInRange<UCHAR>(6, 16)
                                      : input.ConsumeIntegral<UCHAR>();
    s.Lun = input.ConsumeBool() ? input.ConsumeIntegralInRange<UCHAR>(0, 4)
                                : input.ConsumeIntegral<UCHAR>();
    s.PathId = input.ConsumeIntegralInRange<UCHAR>(0, 1);
    s.SrbFlags = input.ConsumeBool() ? Pick(input, std::array<ULONG, 4>{0, SRB_FLAGS_DATA_IN,
                                                                        SRB_FLAGS_DATA_OUT,
                                                                        SRB_FLAGS_DATA_IN |
                                                                            SRB_FLAGS_DATA_OUT})
                                     : input.ConsumeIntegral<ULONG>();
    s.TimeOutValue = input.ConsumeIntegralInRange<ULONG>(0, 3);
    std::vector<UCHAR> data = input.ConsumeBytes<UCHAR>(std::min<ULONG>(dataBytes, 64));
    std::copy(data.begin(), data.end(), srb->data());
    if (function == SRB_FUNCTION_IO_CONTROL) {
        WriteControlHeader(input, *srb);
    }
    return srb;
}

// How the companion answers the commands that follow.
void ScriptAnswers(FuzzedDataProvider &input, bulkscsi::test::CompanionDouble &stick)
{
    switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
        stick.AnswerCommands({});  // the emulated stick itself
        stick.CompleteRequests(IOCTL_BULK_SEND_COMMAND, {});
        break;
    case 1: {
        // Any device status and any amount of data, never past what the record says.
        UCHAR status = input.ConsumeIntegral<UCHAR>();
        ULONG delivered = Length(input);
        UCHAR fill = input.ConsumeIntegral<UCHAR>();
        stick.AnswerCommands([=](USB_COMMAND_BLOCK &record) {
            ULONG bytes = std::min(delivered, record.DataLength);
            if (record.DataBuffer != 0 && bytes != 0) {
                std::memset(bulkscsi::test::DataAddress(record), fill, bytes);
            }
            record.Status = status;
        });
        break;
    }
    case 2:
        stick.CompleteRequests(IOCTL_BULK_SEND_COMMAND,
                               {bulkscsi::test::Finish::AtOnce, {}, Pick(input, kRequestStatuses)});
        break;
    default:
        stick.AnswerNext(Pick(input, kOperationCodes),
                         input.ConsumeBytes<UCHAR>(input.ConsumeIntegralInRange(1, 4)));
        break;
    }
}

// What happens to a unit's medium.
void ChangeMedium(FuzzedDataProvider &input, bulkscsi::test::CompanionDouble &stick, unsigned units)
{
    device::UsbDisk &unit = stick.Unit(input.ConsumeIntegralInRange<unsigned>(0, units - 1));
    switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: unit.Eject(); break;
    case 1: unit.Load(device::Time{}); break;
    case 2: unit.SetWriteProtected(input.ConsumeBool()); break;
    default:
        unit.AddBadRange({input.ConsumeIntegralInRange<std::uint64_t>(0, 63),
                          input.ConsumeIntegralInRange<std::uint64_t>(1, 8)});
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    unsigned units = input.ConsumeIntegralInRange<unsigned>(1, 4);
    fuzz::BootedDriver driver(units, input.ConsumeBool());
    for (int action = 0; action < kMostActions && input.remaining_bytes() != 0; ++action) {
        switch (input.ConsumeIntegralInRange(0, 7)) {
        case 0:
        case 1: driver.Submit(MakeSrb(input, Pick(input, kFunctions))); break;
        case 2: driver.StartIo(MakeSrb(input, Pick(input, kFunctions))); break;
        case 3: driver.ResetBus(input.ConsumeIntegralInRange<ULONG>(0, 1)); break;
        case 4: driver.AnswerOne(); break;
        case 5: driver.Advance(input.ConsumeIntegralInRange<std::uint64_t>(1, 4000)); break;
        case 6: ScriptAnswers(input, driver.Stick()); break;
        default: ChangeMedium(input, driver.Stick(), units); break;
        }
    }
    driver.Settle();
    return 0;
}
