// Booting the adapter driver as the system does: its DriverEntry, marked as a driver call, with
// a driver object and a registry path that live as long as the driver, and then the adapter
// ScsiPortInitialize found. The one way the simulator, the export, the benchmarks, the fuzzers
// and the tests boot the driver, whether the entry is the compiled-in DriverEntry or a loaded
// driver file's.
// Runs on: the caller's thread, at PASSIVE_LEVEL as DriverEntry does.
#pragma once

#include <optional>
#include <string>

#include "platform/scsiport/port_driver.h"
#include "standin/kernel.h"

namespace standin {

class DriverBoot {
public:
    DriverBoot() = default;
    DriverBoot(const DriverBoot &) = delete;
    DriverBoot &operator=(const DriverBoot &) = delete;

    // Runs the entry; the port driver's first adapter once the driver found one, else nullptr.
    PortAdapter *Run(PortDriver &port, PDRIVER_INITIALIZE entry);

    // What the entry returned (STATUS_UNSUCCESSFUL before it ran).
    NTSTATUS Status() const { return status_; }
    PortAdapter *Adapter() const { return adapter_; }
    // Why the driver did not come up, in a user's words; nullopt once it did.
    std::optional<std::string> Problem() const;

private:
    DRIVER_OBJECT driverObject_{};
    UNICODE_STRING registryPath_{};
    NTSTATUS status_ = STATUS_UNSUCCESSFUL;
    PortAdapter *adapter_ = nullptr;
};

}  // namespace standin
