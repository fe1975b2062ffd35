/*
 * Builds a device-control request, sends it at once and lets its sender poll or wait for the event
 * that completion sets.
 */
#include "tests/support/sent_request.h"

#include <stdexcept>

namespace bulkscsi::test {

SentRequest::SentRequest(PDEVICE_OBJECT device, ULONG ioControlCode, PVOID argument)
{
    // A notification event stays set, so Completed and Wait can both see it, in either order.
    KeInitializeEvent(&event_, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, device, nullptr, 0, nullptr, 0, TRUE,
                                             &event_, &ioStatus_);
    if (irp == nullptr) {
        throw std::runtime_error("the kernel model built no request; is failure injected?");
    }
    // The next stack location becomes the receiver's current one.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
    callStatus_ = IofCallDriver(device, irp);
}

bool SentRequest::Completed() { return KeReadStateEvent(&event_) != 0; }

NTSTATUS SentRequest::Wait()
{
    KeWaitForSingleObject(&event_, Suspended, KernelMode, FALSE, nullptr);
    return ioStatus_.Status;
}

NTSTATUS ContractRequest(PDEVICE_OBJECT device, ULONG ioControlCode, PVOID argument)
{
    SentRequest request(device, ioControlCode, argument);
    // A pending request must be waited for here, since its event and status block go with this
    // local object.
    return request.CallStatus() == STATUS_PENDING ? request.Wait() : request.CallStatus();
}

}  // namespace bulkscsi::test
