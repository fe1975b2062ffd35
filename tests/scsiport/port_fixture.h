// The port driver model with a scripted miniport, on a hand-driven clock.
// Runs on: the test's thread, for all of it: each scripted routine at its level (raised by the
// port driver model), the timers as the test moves the clock at DISPATCH_LEVEL.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "platform/runtime/real_time_scheduler.h"
#include "platform/runtime/system_memory.h"
#include "platform/runtime/verifier.h"
#include "platform/runtime/virtual_time_scheduler.h"
#include "platform/scsiport/port_driver.h"
#include "tests/support/fake_miniport.h"

namespace bulkscsi::test {

class PortTest : public ::testing::Test {
protected:
    explicit PortTest(standin::PortProfile profile = standin::PortProfile::Nt())
        : port(clock, std::move(profile))
    {
    }

    standin::VerifierRecorder verifier;
    FakeMiniport miniport;
    standin::VirtualTimeScheduler clock;
    standin::PortDriver port;
    standin::PortAdapter &adapter = port.AddAdapter(miniport.Registration());

    // An SRB in system memory, as the class driver builds one.
    struct Srb {
        standin::SystemBuffer memory{sizeof(SCSI_REQUEST_BLOCK)};
        SCSI_REQUEST_BLOCK *operator->() const { return get(); }
        SCSI_REQUEST_BLOCK *get() const { return memory.as<SCSI_REQUEST_BLOCK>(); }
    };

    bool Saw(standin::Rule rule) const { return verifier.Saw(rule); }
};

// A scripted miniport outside a gtest fixture, on a port driver of a clock of its own: a
// RealTimeScheduler's, or a VirtualTimeScheduler's moved by hand.
template <typename Clock>
struct MiniportOnClock {
    explicit MiniportOnClock(standin::PortProfile profile) : port(clock, std::move(profile)) {}

    standin::VerifierRecorder verifier;
    FakeMiniport miniport;
    Clock clock;
    standin::PortDriver port;
    standin::PortAdapter &adapter = port.AddAdapter(miniport.Registration());
};

inline void Complete(PVOID extension, PSCSI_REQUEST_BLOCK srb, UCHAR status = SRB_STATUS_SUCCESS)
{
    srb->SrbStatus = status;
    ScsiPortNotification(RequestComplete, extension, srb);
}

inline void Next(PVOID extension) { ScsiPortNotification(NextRequest, extension, nullptr); }

}  // namespace bulkscsi::test
