// The companion side of the driver on the kernel model: an adapter state in system memory, as
// the port driver would give it, and companion doubles that each test sets up in its body.
#pragma once

#include "platform/host/system_memory.h"
#include "platform/kernel/model.h"
#include "tests/support/companion_double.h"
#include "tests/support/kernel_test.h"
#include "usbbridge/usbbridge.h"

namespace bulkscsi::test {

class BridgeTest : public KernelTest {
protected:
    explicit BridgeTest(standin::WorkMode mode = standin::WorkMode::Manual) : KernelTest(mode) {}

    standin::SystemBuffer adapterMemory{sizeof(ADAPTER_EXTENSION)};
    ADAPTER_EXTENSION *adapter = adapterMemory.as<ADAPTER_EXTENSION>();
};

}  // namespace bulkscsi::test
