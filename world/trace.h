// The trace of a run: one readable line for every SRB the class driver got back, for every
// command the USB device answered and, on request, for every USB transfer, stamped with the
// port driver's clock.
//   [   10.050 ms] USB lun 0 READ(10) [28 00 00 00 08 00 00 00 80 00] 65536 bytes: 0x00 good,
//                  0.000 ms                                                  (all one line)
//   [   12.004 ms] SRB LUN 0 READ(10) block 2048+128, 65536 bytes: SUCCESS, GOOD, 2.004 ms
//   [   10.052 ms] URB bulk in 0x81, 13 of 13 bytes: success
//   [10012.004 ms] RESET bus 0: LUN 0 WRITE(10) held past its 10 s time-out
//   [   12.000 ms] PORT HwTimer
// Runs on: Srb on the class-driver model's thread; Request on the thread that submits the
// device's status stage; Transfer on the thread that completes a transfer; Reset on the thread
// that runs the port's clock. One lock orders the lines; no IRQL of its own.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

#include "classdriver/class_driver.h"
#include "devices/emulated/request_trace.h"
#include "platform/scsiport/port_driver.h"

namespace sim {

std::string FormatSrb(const classdriver::SrbRecord &record);

class Trace {
public:
    Trace(std::ostream &out, const standin::PortDriver &port) : out_(out), port_(port) {}

    void Srb(const classdriver::SrbRecord &record);
    // From any thread: the device answers commands on the bus's threads.
    void Request(const device::RequestTrace &request);
    // One completed USB transfer, as platform/usb/transfer_text.h writes it.
    void Transfer(const std::string &text);
    // A bus reset the port driver makes for a late request, from the thread that runs its clock.
    void Reset(const standin::LateRequest &late);
    // A miniport routine the port driver calls, from the thread that calls it.
    void Routine(const char *routine);

private:
    void Line(std::uint64_t at, const std::string &kind, const std::string &text);

    std::mutex mutex_;
    std::ostream &out_;
    const standin::PortDriver &port_;
};

}  // namespace sim
