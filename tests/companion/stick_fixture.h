// The companion driver on the USB bus model with the emulated stick beneath it, as the simulator
// has them: each record goes to the companion as the adapter driver sends it, and every transfer
// crosses the bus packet by packet to the emulated device, through a link the test may make
// fail. The bus completes at once, on the sending thread.
#pragma once

#include <memory>
#include <optional>

#include "devices/emulated/usb_stick.h"
#include "platform/runtime/inline_scheduler.h"
#include "tests/support/kernel_test.h"
#include "tests/companion/contract_requests.h"
#include "tests/companion/flaky_link.h"

namespace bulkscsi::test {

// What the record's data buffer holds before a command, so that bytes the device did not send
// show.
inline constexpr UCHAR kMarker = 0xA5;

class StickTest : public KernelTest {
protected:
    // A stick with one unit of kUnitBlocks blocks of zeros, plugged in at SetUp with its
    // companion started.
    StickTest();
    void SetUp() override { Plug(); }
    void TearDown() override;
    // Plugs the stick in; throws what UsbStick throws.
    void Plug();

    static constexpr std::uint64_t kUnitBlocks = 64;

    // The record sent as the adapter's worker sends it, its data buffer marker-filled first
    // (or holding `out` for a data-out command); the request's status.
    NTSTATUS Send(const Bytes &cdb, ULONG flags, ULONG dataLength, const Bytes &out = {});
    UCHAR DeviceStatus() const { return record_.DeviceStatus(); }
    PUCHAR Data() const { return record_.Data(); }
    // One block of the unit, read through the companion; empty when the read fails.
    Bytes ReadBlock(ULONG lba);
    PDEVICE_OBJECT Companion() { return stick_->Bus().PhysicalDevice()->AttachedDevice; }

    standin::InlineScheduler clock_;
    device::UsbMassStorage device_;
    FlakyLink link_{device_};
    std::optional<device::UsbStick> stick_;

private:
    CommandRecord record_;
};

// Records as the adapter driver builds them: a staged READ(10) or WRITE(10) names its direction
// with the record's flags, a direct command with the request's SRB flags.
inline constexpr ULONG kStagedIn = CMD_FLAG_DATA_IN;
inline constexpr ULONG kStagedOut = CMD_FLAG_DATA_OUT;
inline constexpr ULONG kDirectIn = CMD_FLAG_DIRECT | CMD_FLAG_DATA_IN;
inline constexpr ULONG kDirectOut = CMD_FLAG_DIRECT | 0x80;  // SRB_FLAGS_DATA_OUT

}  // namespace bulkscsi::test
