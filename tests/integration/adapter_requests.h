// What the boot tests ask of the booted adapter, as a class driver asks it: one SRB through the
// port driver model and back, TEST UNIT READY, and READ(10) or WRITE(10) of the SRB's whole
// buffer at a block address.
// Runs on: the test's thread, which sends and waits at PASSIVE_LEVEL; the SRB completes on the
// port's timer thread in real time, or on the test's thread as its wait moves the hand-driven clock.
#pragma once

#include <gtest/gtest.h>

#include "platform/scsiport/port_driver.h"
#include "platform/scsiport/srb_text.h"
#include "tests/support/test_srb.h"

namespace bulkscsi::test {

inline constexpr ULONG kBlockBytes = 512;
inline constexpr uint64_t kWaitLimit = 10'000'000;

inline UCHAR Execute(standin::PortAdapter &adapter, TestSrb &srb)
{
    adapter.Submit(srb.get(), nullptr);
    EXPECT_TRUE(adapter.WaitFor(srb.get(), kWaitLimit)) << standin::DescribeSrb(srb.get());
    return srb->SrbStatus;
}

inline UCHAR TestUnitReady(standin::PortAdapter &adapter)
{
    TestSrb srb;
    srb.Cdb({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    return Execute(adapter, srb);
}

inline UCHAR Transfer(standin::PortAdapter &adapter, UCHAR opcode, ULONG block, TestSrb &srb)
{
    auto blocks = static_cast<USHORT>(srb->DataTransferLength / kBlockBytes);
    srb.Cdb({opcode, 0, static_cast<UCHAR>(block >> 24), static_cast<UCHAR>(block >> 16),
             static_cast<UCHAR>(block >> 8), static_cast<UCHAR>(block), 0,
             static_cast<UCHAR>(blocks >> 8), static_cast<UCHAR>(blocks), 0})
        .Flags(opcode == SCSIOP_WRITE ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN);
    return Execute(adapter, srb);
}

}  // namespace bulkscsi::test
