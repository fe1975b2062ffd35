// A miniport on the port driver model with a hand-driven clock and work queue: each test
// builds SRBs, hands them to the driver's routines and reads what the driver did.
// Runs on: the test's thread, for all of it: each routine the test hands an SRB to, and the
// timers Advance runs, at DISPATCH_LEVEL (raised by the port driver model); the rest at PASSIVE_LEVEL.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "adapter/miniport/miniport.h"
#include "platform/runtime/system_memory.h"
#include "platform/runtime/verifier.h"
#include "platform/scsiport/driver_boot.h"
#include "platform/scsiport/port_driver.h"
#include "platform/scsiport/srb_text.h"
#include "tests/support/test_srb.h"

namespace bulkscsi::test {

// Names parameterised cases by their name field.
struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param> &info) const
    {
        return info.param.name;
    }
};


// The notification types the miniport gave, in order.
inline std::vector<SCSI_NOTIFICATION_TYPE> Types(const std::vector<standin::Notification> &log)
{
    std::vector<SCSI_NOTIFICATION_TYPE> types;
    for (const auto &n : log) {
        types.push_back(n.type);
    }
    return types;
}

// The record the driver's own DriverEntry registers, from a start-up with no companion to find,
// so that no adapter comes of it: the tests set up the adapter from that record themselves.
inline HW_INITIALIZATION_DATA DriverRegistration(standin::PortDriver &port)
{
    standin::DriverBoot boot;
    EXPECT_EQ(boot.Run(port, &DriverEntry), nullptr) << "an adapter with no companion to find";
    const std::vector<UCHAR> &record = port.LastRegistration();
    EXPECT_FALSE(record.empty()) << "DriverEntry registered nothing";
    HW_INITIALIZATION_DATA hw{};
    std::memcpy(&hw, record.data(), std::min(record.size(), sizeof(hw)));
    return hw;
}

class MiniportTest : public ::testing::Test {
protected:
    standin::VerifierRecorder verifier;
    // The ideal profile: these tests count the poll's intervals to the microsecond. The clock
    // moves only when a test advances the port driver, which runs no work item meanwhile.
    standin::VirtualTimeScheduler clock;
    standin::PortDriver port{clock, standin::PortProfile::Ideal()};
    standin::PortAdapter &adapter = port.AddAdapter(DriverRegistration(port));
    ADAPTER_EXTENSION *ext = adapter.ExtensionAs<ADAPTER_EXTENSION>();

    MiniportTest() { port.RecordRegisterCopies(true); }

    void TearDown() override
    {
        for (const auto &finding : verifier.Findings()) {
            ADD_FAILURE() << "verifier: " << finding.rule << ": " << finding.object;
        }
    }

    // An outstanding command as translation leaves it, without a worker behind it.
    void HoldCommand(const TestSrb &srb)
    {
        ext->CurrentSrb = srb.get();
        ext->CommandBusy = TRUE;
        std::memset(&ext->Command, 0, sizeof(ext->Command));
        ext->Command.Cdb[0] = srb->Cdb[0];
    }
};

}  // namespace bulkscsi::test
