#include "bench/booted_driver.h"

#include "platform/kernel/model.h"

namespace bench {

// The first poll comes 2000 us after a command is queued.
constexpr uint64_t kFirstPollMicroseconds = 2000;

BootedDriver::BootedDriver()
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
