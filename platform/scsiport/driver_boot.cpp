#include "platform/scsiport/driver_boot.h"

#include "platform/runtime/driver_call.h"
#include "scsitext/hex.h"

namespace standin {

PortAdapter *DriverBoot::Run(PortDriver &port, PDRIVER_INITIALIZE entry)
{
    {
        DriverCall call("DriverEntry");
        status_ = entry(&driverObject_, &registryPath_);
    }
    std::vector<PortAdapter *> adapters = port.Adapters();
    adapter_ = NT_SUCCESS(status_) && !adapters.empty() ? adapters.front() : nullptr;
    return adapter_;
}

std::optional<std::string> DriverBoot::Problem() const
{
    if (adapter_ != nullptr) {
        return std::nullopt;
    }
    return "DriverEntry returned " + scsitext::Hex(static_cast<ULONG>(status_), 8) +
           ": the driver found no adapter";
}

}  // namespace standin
