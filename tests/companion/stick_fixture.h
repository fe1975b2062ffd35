// The companion driver on the USB bus model with the emulated stick beneath it, as the simulator
// has them: each record goes to the companion as the adapter driver sends it, and every transfer
// crosses the bus packet by packet to the emulated device, through a link the test may make
// fail. The bus completes at once, on the sending thread; or, as on the target, each transfer
// after its time on a high-speed bus behind EHCI's controller latency, on a virtual clock that
// the test moves on whenever the companion waits.
// Runs on: the bus that completes at once: the test's thread, for all of it; the timed bus: each
// step (the plug, a record, the removal) on a thread of its own, as the adapter's worker, while
// the test's thread moves the clock and runs the completions. PASSIVE_LEVEL.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "devices/emulated/usb_stick.h"
#include "platform/runtime/inline_scheduler.h"
#include "platform/runtime/virtual_time_scheduler.h"
#include "tests/support/kernel_test.h"
#include "tests/companion/contract_requests.h"
#include "tests/companion/flaky_link.h"

namespace bulkscsi::test {

// What the record's data buffer holds before a command, so that bytes the device did not send
// show.
inline constexpr UCHAR kMarker = 0xA5;

enum class StickBus { AtOnce, TimedHighSpeed };

class StickTest : public KernelTest {
protected:
    // A stick with one unit of kUnitBlocks blocks of zeros, plugged in at SetUp with its
    // companion started.
    explicit StickTest(StickBus bus = StickBus::AtOnce);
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
    // Every transfer event on the bus since the stick was plugged in, in the bus's order, as a
    // monitor saw it (without the data).
    std::vector<standin::usb::TransferEvent> Events() const;

    const StickBus bus_;
    standin::InlineScheduler atOnce_;
    standin::VirtualTimeScheduler virtualTime_;
    standin::CompletionScheduler &clock_;
    device::UsbMassStorage device_;
    FlakyLink link_{device_};
    std::optional<device::UsbStick> stick_;

private:
    // Runs the step on a thread of its own, as the adapter's worker or the plug-and-play manager
    // would, and on a timed bus moves the clock on to the next completion (or time-out) each
    // time that thread waits.
    void Driven(const std::function<void()> &step);

    CommandRecord record_;
    mutable std::mutex seenMutex_;
    std::vector<standin::usb::TransferEvent> events_;
};

// Records as the adapter driver builds them: a staged READ(10) or WRITE(10) names its direction
// with the record's flags, a direct command with the request's SRB flags.
inline constexpr ULONG kStagedIn = CMD_FLAG_DATA_IN;
inline constexpr ULONG kStagedOut = CMD_FLAG_DATA_OUT;
inline constexpr ULONG kDirectIn = CMD_FLAG_DIRECT | CMD_FLAG_DATA_IN;
inline constexpr ULONG kDirectOut = CMD_FLAG_DIRECT | 0x80;  // SRB_FLAGS_DATA_OUT

}  // namespace bulkscsi::test
