// The start-up sequence of a legacy miniport: registration check, adapter search, set-up and
// the bus scan, as the port driver runs it from ScsiPortInitialize.
// Runs on: the thread in DriverEntry (the driving thread), at PASSIVE_LEVEL; the gate raises it for
// the routines that run at DISPATCH_LEVEL.
#include "platform/scsiport/port_driver.h"

#include <cstring>

namespace standin {
namespace {

// The legacy registration record ends with DeviceId.
constexpr ULONG kLegacyInitDataSize = offsetof(HW_INITIALIZATION_DATA, DeviceId) + sizeof(PVOID);
constexpr UCHAR kUninitializedUchar = 0xFF;
constexpr ULONG kUninitializedUlong = 0xFFFFFFFF;
constexpr UCHAR kDefaultTargets = 8;
constexpr int kMaximumAdapters = 8;
constexpr NTSTATUS kRevisionMismatch = static_cast<NTSTATUS>(0xC0000059);
// What the target system's port driver offers before the miniport says otherwise.
constexpr ULONG kDefaultPhysicalBreaks = 17;

bool RegistrationUsable(const HW_INITIALIZATION_DATA *hw)
{
    return hw->HwInitialize != nullptr && hw->HwStartIo != nullptr &&
           hw->HwFindAdapter != nullptr && hw->HwResetBus != nullptr;
}

}  // namespace

// What the port driver passes the find routine before the miniport fills in its adapter.
void PortAdapter::SetDefaultConfig()
{
    accessRanges_.assign(std::max<ULONG>(hw_.NumberOfAccessRanges, 1), ACCESS_RANGE{});
    config_ = PORT_CONFIGURATION_INFORMATION{};
    config_.Length = sizeof(config_);
    config_.AdapterInterfaceType = hw_.AdapterInterfaceType;
    config_.InterruptMode = hw_.AdapterInterfaceType == Isa ? Latched : LevelSensitive;
    config_.MaximumTransferLength = kUninitializedUlong;
    config_.NumberOfPhysicalBreaks = kDefaultPhysicalBreaks;
    config_.DmaChannel = kUninitializedUlong;
    config_.DmaPort = kUninitializedUlong;
    config_.NumberOfAccessRanges = hw_.NumberOfAccessRanges;
    config_.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(accessRanges_.data());
    std::memset(config_.InitiatorBusId, kUninitializedUchar, sizeof(config_.InitiatorBusId));
    config_.MapBuffers = hw_.MapBuffers;
    config_.NeedPhysicalAddresses = hw_.NeedPhysicalAddresses;
    config_.TaggedQueuing = hw_.TaggedQueuing;
    config_.AutoRequestSense = hw_.AutoRequestSense;
    config_.MultipleRequestPerLu = hw_.MultipleRequestPerLu;
    config_.ReceiveEvent = hw_.ReceiveEvent;
    config_.MaximumNumberOfTargets = kDefaultTargets;
    config_.MaximumNumberOfLogicalUnits = kDefaultLogicalUnits;
    config_.DeviceExtensionSize = hw_.DeviceExtensionSize;
    config_.SpecificLuExtensionSize = hw_.SpecificLuExtensionSize;
    config_.SrbExtensionSize = hw_.SrbExtensionSize;
}

ULONG PortDriver::Initialize(PVOID driverObject, PVOID registryPath,
                             const HW_INITIALIZATION_DATA *hw, PVOID context)
{
    (void)driverObject;
    (void)registryPath;
    lastContext_ = context;
    if (hw != nullptr) {
        auto bytes = reinterpret_cast<const UCHAR *>(hw);
        lastRegistration_.assign(bytes, bytes + std::min<size_t>(hw->HwInitializationDataSize,
                                                                  sizeof(*hw)));
    }
    if (hw == nullptr || hw->HwInitializationDataSize < kLegacyInitDataSize) {
        return static_cast<ULONG>(kRevisionMismatch);
    }
    if (!RegistrationUsable(hw)) {
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    // Only the bytes the miniport declared are its record; the rest stays zero.
    HW_INITIALIZATION_DATA registration{};
    std::memcpy(&registration, hw, std::min<size_t>(hw->HwInitializationDataSize, sizeof(registration)));

    int found = 0;
    for (int slot = 0; slot < kMaximumAdapters; ++slot) {
        PortAdapter &adapter = AddAdapter(registration);
        adapter.SetDefaultConfig();
        BOOLEAN again = FALSE;
        ULONG result = adapter.FindAdapter(&again);
        if (result == SP_RETURN_FOUND && adapter.Initialize()) {
            adapter.ScanBus();
            ++found;
        } else {
            RemoveAdapter(&adapter);
        }
        if (!again) {
            break;
        }
    }
    return found > 0 ? static_cast<ULONG>(STATUS_SUCCESS)
                     : static_cast<ULONG>(STATUS_DEVICE_DOES_NOT_EXIST);
}

}  // namespace standin
