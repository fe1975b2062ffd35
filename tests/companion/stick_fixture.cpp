/*
 * Sends commands through the companion to an emulated stick and records the bus's events for the
 * tests to read. The constructor picks the clock; plugging, sending and removal then run as steps,
 * called directly on the immediate bus, or on a worker thread while the caller advances virtual
 * time. Plugging comes first, as it creates the stick the other steps use. One lock guards the
 * recorded events, which the observer appends and a test copies out.
 */
#include "tests/companion/stick_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel/model.h"
#include "tests/devices/emulated/disk_harness.h"

namespace bulkscsi::test {

StickTest::StickTest(StickBus bus)
    : bus_(bus),
      clock_(bus == StickBus::AtOnce ? static_cast<standin::CompletionScheduler &>(atOnce_) : virtualTime_),
      device_(device::test::Units(1, kUnitBlocks), clock_)
{
}

void StickTest::Plug()
{
    device::UsbStickSettings settings;
    if (bus_ == StickBus::TimedHighSpeed) {
        standin::UseWaitClock(&virtualTime_);
        settings.speed = standin::usb::BusSpeed::High;
        settings.controllerLatency = std::chrono::microseconds(250);
    }
    settings.observer = [this](const standin::usb::TransferEvent &event) {
        std::lock_guard<std::mutex> lock(seenMutex_);
        events_.push_back(event);
        events_.back().data = {};  // valid only while the observer runs
    };
    Driven([&] { stick_.emplace(link_, clock_, std::move(settings)); });
    // The started companion asks for the adapter driver's load; none is installed here.
    standin::RunWorkItems();
}

void StickTest::TearDown()
{
    Driven([this] { stick_.reset(); });
    KernelTest::TearDown();
}

std::vector<standin::usb::TransferEvent> StickTest::Events() const
{
    std::lock_guard<std::mutex> lock(seenMutex_);
    return events_;
}

void StickTest::Driven(const std::function<void()> &step)
{
    if (bus_ == StickBus::AtOnce) {
        step();
        return;
    }
    std::atomic<bool> done{false};
    std::thread worker([&] {
        step();
        done = true;
    });
    // Time moves only while the worker is blocked; moved while it still runs, the clock could pass
    // a time-out before the worker has queued its next transfer.
    while (!done) {
        if (standin::BlockedWaits() == 0) {
            std::this_thread::yield();
        } else if (std::optional<standin::Time> next = virtualTime_.NextDue()) {
            virtualTime_.RunNextDue(*next);
        } else {
            virtualTime_.AdvanceBy(std::chrono::milliseconds(1));  // toward a wait's time-out
        }
    }
    worker.join();
}

NTSTATUS StickTest::Send(const Bytes &cdb, ULONG flags, ULONG dataLength, const Bytes &out)
{
    record_.Build(cdb, flags, dataLength);
    // The marker goes in before the outgoing bytes, so whatever a short `out` or a short answer
    // leaves uncovered still reads as kMarker.
    std::fill_n(Data(), record_.Room(), kMarker);
    std::copy(out.begin(), out.end(), Data());
    NTSTATUS status = STATUS_PENDING;
    Driven([&] { status = ContractRequest(Companion(), IOCTL_BULK_SEND_COMMAND, record_.get()); });
    return status;
}

Bytes StickTest::ReadBlock(ULONG lba)
{
    if (Send(Read10(lba, 1), kStagedIn, 512) != STATUS_SUCCESS || DeviceStatus() != CMD_STATUS_SUCCESS) {
        return {};
    }
    return Bytes(Data(), Data() + 512);
}

}  // namespace bulkscsi::test
