// A reset recovery that fails: the companion retries it within a bound, then sends nothing on
// the bulk pipes, which the USB stack still holds halted, and fails each command as a hardware
// error, trying the recovery once more first, until one succeeds or the device is gone.
#include <gtest/gtest.h>

#include "platform/kernel/model.h"
#include "tests/companion/stick_fixture.h"
#include "companion/companion.h"

namespace bulkscsi::test {
namespace {

using standin::usb::Handshake;

const Bytes kTestUnitReady{0x00, 0, 0, 0, 0, 0};

using RecoveryTest = StickTest;

// As on a host controller in the moments before its device is gone: every transaction, the
// recovery's own requests too, ends as a transaction error.
TEST_F(RecoveryTest, AfterAFailedRecoveryNoTransferGoesOutUntilOneSucceeds)
{
    link_.control = Handshake::NoResponse;
    link_.bulk = Handshake::NoResponse;
    EXPECT_EQ(Send(kTestUnitReady, 0, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_HARDWARE_ERROR);
    EXPECT_EQ(link_.bulkTransactions, 1u) << "the CBW's";
    EXPECT_EQ(link_.classResets, COMPANION_RECOVERY_ATTEMPTS) << "the recovery is tried again, within a bound";
    EXPECT_EQ(link_.clearHalts, 2u * COMPANION_RECOVERY_ATTEMPTS);

    for (unsigned command = 1; command <= 2; ++command) {
        SCOPED_TRACE(command);
        EXPECT_EQ(Send(Read10(0, 1), kStagedIn, 512), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(DeviceStatus(), CMD_STATUS_HARDWARE_ERROR);
        EXPECT_EQ(link_.bulkTransactions, 1u) << "nothing is sent on a halted pipe";
        EXPECT_EQ(link_.classResets, COMPANION_RECOVERY_ATTEMPTS + command) << "one recovery first";
    }
    EXPECT_FALSE(verifier_.Saw(standin::Rule::TransferOnHaltedPipe));

    link_.control.reset();
    link_.bulk.reset();
    EXPECT_EQ(Send(kTestUnitReady, 0, 0), STATUS_SUCCESS) << "a recovery that succeeds lets commands through";
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_SUCCESS);
    EXPECT_EQ(link_.classResets, COMPANION_RECOVERY_ATTEMPTS + 3);
    EXPECT_EQ(ReadBlock(0), Bytes(512, 0));
    EXPECT_EQ(link_.classResets, COMPANION_RECOVERY_ATTEMPTS + 3) << "and no more recoveries after it";
}

// The clear-halt requests' results are what count: a device that takes the class reset but
// refuses to clear its halts has not recovered.
TEST_F(RecoveryTest, RecoveryWhoseClearHaltFailsHasNotRecovered)
{
    link_.bulk = Handshake::NoResponse;
    link_.control = Handshake::Stall;
    EXPECT_EQ(Send(kTestUnitReady, 0, 0), STATUS_UNSUCCESSFUL);
    link_.bulk.reset();
    EXPECT_EQ(Send(kTestUnitReady, 0, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(link_.bulkTransactions, 1u);
    EXPECT_FALSE(verifier_.Saw(standin::Rule::TransferOnHaltedPipe));
}

// The pipes are what a recovery must give back: a device that does not answer the class reset
// but clears its halts takes the next command, which shows whether it is well.
TEST_F(RecoveryTest, ClassResetNotAnsweredWithHaltsClearedLetsTheNextCommandThrough)
{
    link_.bulk = Handshake::Stall;
    link_.classReset = Handshake::NoResponse;
    EXPECT_EQ(Send(kTestUnitReady, 0, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(link_.classResets, 1u) << "one recovery, whose clear-halt requests succeeded";
    link_.bulk.reset();
    EXPECT_EQ(Send(kTestUnitReady, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(link_.classResets, 1u);
    EXPECT_FALSE(verifier_.Saw(standin::Rule::TransferOnHaltedPipe));
}

// A device pulled out after a failed recovery gets no more recoveries: its commands fail at once.
TEST_F(RecoveryTest, RemovedDeviceGetsNoRecovery)
{
    link_.control = Handshake::NoResponse;
    link_.bulk = Handshake::NoResponse;
    EXPECT_EQ(Send(kTestUnitReady, 0, 0), STATUS_UNSUCCESSFUL);
    unsigned resets = link_.classResets;
    standin::SendPnpRequest(stick_->Bus().PhysicalDevice(), IRP_MN_SURPRISE_REMOVAL);
    EXPECT_EQ(Send(kTestUnitReady, 0, 0), STATUS_DELETE_PENDING);
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_HARDWARE_ERROR);
    EXPECT_EQ(link_.classResets, resets);
}

}  // namespace
}  // namespace bulkscsi::test
