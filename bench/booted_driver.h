// The driver booted from DriverEntry against the companion double, as the system boots it, in
// hand-driven time (world/world_time.h) with the ideal profile (no clock tick): each command
// goes from AtapiStartIo through the worker and the companion to its completion at the
// design's first poll. For the benchmarks that cost one command at a time.
// Runs on: the benchmark's thread, for all of it: StartIo and the poll's timer at DISPATCH_LEVEL
// (raised by the port driver model), the work item and the companion at PASSIVE_LEVEL.
#pragma once

#include "tests/support/companion_double.h"
#include "platform/kernel/session.h"
#include "platform/scsiport/driver_boot.h"
#include "platform/scsiport/port_driver.h"
#include "world/world_time.h"

namespace bench {

class BootedDriver {
public:
    BootedDriver();
    BootedDriver(const BootedDriver &) = delete;
    BootedDriver &operator=(const BootedDriver &) = delete;

    // Whether the driver found its adapter; nothing runs without it.
    bool Booted() const { return boot_.Adapter() != nullptr; }
    // One command, from AtapiStartIo to the poll that completes it; its SRB status.
    UCHAR Run(SCSI_REQUEST_BLOCK &srb);

private:
    static constexpr sim::Timing kTiming = sim::Timing::HandDriven;
    standin::KernelSession kernel_{kTiming};
    sim::WorldTime time_{kTiming, standin::PortProfile::Ideal()};
    standin::PortDriver &port_ = time_.Port();
    bulkscsi::test::CompanionDouble stick_;
    standin::DriverBoot boot_;
};

}  // namespace bench
