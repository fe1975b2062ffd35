#include "bench/booted_driver.h"

#include "platform/kernel/model.h"

namespace bench {

// The first poll comes 2000 us after a command is queued.
constexpr uint64_t kFirstPollMicroseconds = 2000;

BootedDriver::BootedDriver()
    : kernel_(sim::WorkModeOf(sim::Timing::HandDriven)),
      port_(sim::ClockModeOf(sim::Timing::HandDriven), standin::PortProfile::Ideal()),
      time_(sim::Timing::HandDriven, port_)
{
    if (boot_.Run(port_, &DriverEntry) != nullptr) {
        boot_.Adapter()->SetLogging(false);
    }
}

UCHAR BootedDriver::Run(SCSI_REQUEST_BLOCK &srb)
{
    boot_.Adapter()->StartIo(&srb);
    standin::RunWorkItems();
    port_.Advance(kFirstPollMicroseconds);
    return srb.SrbStatus;
}

}  // namespace bench
