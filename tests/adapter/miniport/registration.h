// The driver's routines registered with the port driver model directly, as tests and
// benchmarks do when they skip the start-up sequence.
#pragma once

#include "adapter/miniport/miniport.h"

namespace bulkscsi::test {

inline HW_INITIALIZATION_DATA MiniportRegistration()
{
    HW_INITIALIZATION_DATA hw{};
    hw.HwInitializationDataSize = sizeof(hw);
    hw.AdapterInterfaceType = Isa;
    hw.HwInitialize = AtapiHwInitialize;
    hw.HwStartIo = AtapiStartIo;
    hw.HwFindAdapter = AtapiFindController;
    hw.HwResetBus = AtapiResetController;
    hw.DeviceExtensionSize = sizeof(ADAPTER_EXTENSION);
    return hw;
}

}  // namespace bulkscsi::test
