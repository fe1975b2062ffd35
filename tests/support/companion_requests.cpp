#include "tests/support/companion_requests.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace bulkscsi::test {

SentRequest::SentRequest(PDEVICE_OBJECT device, ULONG ioControlCode, PVOID argument)
{
    KeInitializeEvent(&event_, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, device, nullptr, 0, nullptr, 0, TRUE,
                                             &event_, &ioStatus_);
    if (irp == nullptr) {
        throw std::runtime_error("the kernel model built no request; is failure injected?");
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
    callStatus_ = IofCallDriver(device, irp);
}

bool SentRequest::Completed() { return KeReadStateEvent(&event_) != 0; }

NTSTATUS SentRequest::Wait()
{
    KeWaitForSingleObject(&event_, Suspended, KernelMode, FALSE, nullptr);
    return ioStatus_.Status;
}

CommandRecord::CommandRecord(std::uint8_t lun, const std::vector<std::uint8_t> &cdb,
                             std::size_t dataLength, ULONG flags)
    : record_(sizeof(USB_COMMAND_BLOCK)), data_(dataLength == 0 ? 1 : dataLength)
{
    USB_COMMAND_BLOCK &block = Block();
    block.Lun = lun;
    block.CdbLength = static_cast<UCHAR>(cdb.size());
    std::copy_n(cdb.begin(), std::min(cdb.size(), sizeof block.Cdb), block.Cdb);
    block.Flags = flags;
    block.DataLength = static_cast<ULONG>(dataLength);
    if (dataLength != 0) {
        auto address = reinterpret_cast<std::uintptr_t>(data_.data());
        block.DataBuffer = static_cast<ULONG>(address);
        if (block.DataBuffer != address) {
            throw std::runtime_error(
                "system memory lies above 4 GiB; the host cannot run this test");
        }
    }
}

std::vector<std::uint8_t> CommandRecord::DataBytes() const
{
    return std::vector<std::uint8_t>(data_.data(), data_.data() + Block().DataLength);
}

}  // namespace bulkscsi::test
