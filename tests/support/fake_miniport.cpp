/*
 * Routes the port driver's C callbacks to the std::function members of the one live FakeMiniport.
 * The constructor publishes the object through a file-wide pointer that the callbacks read, so it
 * must outlive every call made through its registration. A callback with no script gives a default
 * answer instead.
 */
#include "tests/support/fake_miniport.h"

#include <stdexcept>

namespace bulkscsi::test {
namespace {

FakeMiniport *active = nullptr;

ULONG NTAPI Find(PVOID extension, PVOID context, PVOID, PCHAR argument,
                 PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again)
{
    active->foundWith = {context, argument};
    *again = FALSE;
    return active->find ? active->find(extension, config, again) : SP_RETURN_FOUND;
}

BOOLEAN NTAPI Initialize(PVOID extension)
{
    return active->initialize ? active->initialize(extension) : TRUE;
}

BOOLEAN NTAPI StartIo(PVOID extension, PSCSI_REQUEST_BLOCK srb)
{
    if (active->startIo) {
        return active->startIo(extension, srb);
    }
    // With no script, the request ends as if no target had answered. It is completed before
    // NextRequest asks for another.
    srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
    ScsiPortNotification(RequestComplete, extension, srb);
    ScsiPortNotification(NextRequest, extension, nullptr);
    return TRUE;
}

BOOLEAN NTAPI ResetBus(PVOID extension, ULONG pathId)
{
    return active->resetBus ? active->resetBus(extension, pathId) : TRUE;
}

}  // namespace

FakeMiniport::FakeMiniport()
{
    if (active != nullptr) {
        // Throwing here keeps the first object active, because the destructor of an unfinished
        // object does not run.
        throw std::logic_error("one fake miniport at a time");
    }
    active = this;
}

FakeMiniport::~FakeMiniport() { active = nullptr; }

VOID NTAPI FakeMiniport::Timer(PVOID extension)
{
    if (active->timer) {
        active->timer(extension);
    }
}

HW_INITIALIZATION_DATA FakeMiniport::Registration(ULONG extensionBytes) const
{
    HW_INITIALIZATION_DATA hw{};
    hw.HwInitializationDataSize = sizeof(hw);
    hw.AdapterInterfaceType = Isa;
    hw.HwInitialize = Initialize;
    hw.HwStartIo = StartIo;
    hw.HwFindAdapter = Find;
    hw.HwResetBus = ResetBus;
    hw.DeviceExtensionSize = extensionBytes;
    hw.AutoRequestSense = TRUE;
    return hw;
}

}  // namespace bulkscsi::test
