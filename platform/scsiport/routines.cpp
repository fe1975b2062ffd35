// The port driver's exported routines, as the miniport links against them.
// Runs on: ScsiPortInitialize on the thread in DriverEntry, at PASSIVE_LEVEL; the others on the
// thread in a miniport routine, at that routine's IRQL.
#include <cstdarg>
#include <cstring>

#include "platform/runtime/verifier.h"
#include "platform/scsiport/port_driver.h"

namespace {

// Matches the extension pointer by exact address, the only thing by which the miniport names its
// adapter. With no port driver or no match it returns null, which the caller must check. The
// finding goes straight to the verifier, as there is no adapter whose gate could hold it back.
standin::PortAdapter *AdapterFor(PVOID extension)
{
    standin::PortDriver *port = standin::PortDriver::Current();
    standin::PortAdapter *adapter = port ? port->AdapterOf(extension) : nullptr;
    if (adapter == nullptr) {
        standin::Verifier::Report(standin::Rule::NotificationForUnknownExtension,
                                  "extension " + standin::DescribeAddress(extension));
    }
    return adapter;
}

void RecordCopy(const standin::RegisterCopy &copy)
{
    standin::PortDriver *port = standin::PortDriver::Current();
    // Tested before Adapters(), which takes a lock and builds a list, so a copy that is not
    // recorded pays for neither.
    if (port == nullptr || !port->RecordingRegisterCopies()) {
        return;
    }
    for (standin::PortAdapter *adapter : port->Adapters()) {
        adapter->RecordCopy(copy);
    }
}

}  // namespace

extern "C" {

ULONG NTAPI ScsiPortInitialize(PVOID Argument1, PVOID Argument2,
                               struct _HW_INITIALIZATION_DATA *HwInitializationData,
                               PVOID HwContext)
{
    standin::PortDriver *port = standin::PortDriver::Current();
    if (port == nullptr) {
        standin::Verifier::Report(standin::Rule::InitializeWithoutPortDriver, "no PortDriver");
        return static_cast<ULONG>(STATUS_UNSUCCESSFUL);
    }
    return port->Initialize(Argument1, Argument2, HwInitializationData, HwContext);
}

VOID __cdecl ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension,
                                  ...)
{
    standin::PortAdapter *adapter = AdapterFor(HwDeviceExtension);
    if (adapter == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, HwDeviceExtension);
    PSCSI_REQUEST_BLOCK srb = nullptr;
    PHW_TIMER timer = nullptr;
    ULONG microseconds = 0;
    // The type alone tells which variable arguments were passed, and va_arg must read them in that
    // order and with those types. Reading one that was not passed is undefined, so for other
    // types, such as NextRequest, nothing is read and Notify gets null pointers and zero.
    if (NotificationType == RequestComplete) {
        srb = va_arg(arguments, PSCSI_REQUEST_BLOCK);
    } else if (NotificationType == RequestTimerCall) {
        timer = va_arg(arguments, PHW_TIMER);
        microseconds = va_arg(arguments, ULONG);
    }
    va_end(arguments);
    adapter->Notify(NotificationType, srb, timer, microseconds);
}

// The register-buffer accessors move bytes between the bounce buffer (the "register") and a
// request's buffer.
VOID NTAPI ScsiPortReadRegisterBufferUchar(PUCHAR Register, PUCHAR Buffer, ULONG Count)
{
    // Count is in bytes, and memcpy requires that the two ranges do not overlap.
    std::memcpy(Buffer, Register, Count);
    RecordCopy({true, Register, Buffer, Count});
}

VOID NTAPI ScsiPortWriteRegisterBufferUchar(PUCHAR Register, PUCHAR Buffer, ULONG Count)
{
    std::memcpy(Register, Buffer, Count);
    // Register stays ahead of Buffer in the record, as for a read; only the flag tells the
    // direction.
    RecordCopy({false, Register, Buffer, Count});
}

}  // extern "C"
