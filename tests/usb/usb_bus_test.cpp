// The USB bus model: the hub's enumeration, select configuration, bulk transfers packet by packet
// with their time on the bus, what stalls, transaction errors, NAKs, aborts and unplugging do,
// and the verifier's checks on URB misuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "platform/runtime/held_completions.h"
#include "platform/runtime/real_time_scheduler.h"
#include "platform/runtime/short_wait_scheduler.h"
#include "platform/runtime/system_memory.h"
#include "platform/runtime/virtual_time_scheduler.h"
#include "platform/kernel/model.h"
#include "platform/usb/usb_bus.h"
#include "tests/support/kernel_test.h"
#include "tests/support/sent_request.h"
#include "tests/usb/scripted_function.h"

namespace bulkscsi::test {
namespace {

using namespace std::chrono_literals;
using standin::usb::BusSpeed;
using standin::usb::Handshake;
using standin::usb::TransferEvent;

// One client request: its URB, in system memory, sent once in an internal device-control
// request.
class Request {
public:
    explicit Request(std::size_t urbBytes) : urb_(urbBytes) {}

    PURB Urb() const { return urb_.as<URB>(); }
    // The status IofCallDriver gave: STATUS_PENDING while the bus holds the request.
    NTSTATUS Submit(PDEVICE_OBJECT pdo)
    {
        sent_.emplace(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb());
        return sent_->CallStatus();
    }
    bool Done() { return sent_ && sent_->Completed(); }
    NTSTATUS Status() const { return sent_->Status(); }
    USBD_STATUS UsbdStatus() const { return Urb()->UrbHeader.Status; }

private:
    standin::SystemBuffer urb_;
    std::optional<SentRequest> sent_;
};

class UsbBusTest : public KernelTest {
protected:
    void Start(BusSpeed speed, std::uint16_t packet)
    {
        Plug(std::make_unique<ScriptedFunction>(packet), speed);
        Configure();
    }

    // On the fixture's hand-moved clock unless a test gives its own scheduler.
    void Plug(std::unique_ptr<ScriptedFunction> device, BusSpeed speed = BusSpeed::High,
              std::chrono::microseconds controllerLatency = 0us,
              standin::CompletionScheduler *scheduler = nullptr)
    {
        device_ = std::move(device);
        bus_ = std::make_unique<standin::usb::UsbBus>(scheduler != nullptr ? *scheduler : clock_,
                                                      speed, controllerLatency);
        bus_->SetObserver([this](const TransferEvent &event) {
            events_.push_back(event);
            events_.back().data = {};  // valid only while the observer runs
            data_.emplace_back(event.data.begin(), event.data.end());
        });
        pdo_ = bus_->Plug(*device_);
    }

    void TearDown() override
    {
        // The bus goes while the session, the clock and the vectors its observer writes to still
        // exist. Resetting again after a test has already done so does nothing.
        bus_.reset();
        KernelTest::TearDown();
    }

    // The request keeps only a pointer to the buffer, so the caller's buffer has to outlive it.
    // The buffer's size is also the length asked for.
    static std::unique_ptr<Request> GetDescriptor(UCHAR type, standin::SystemBuffer &buffer)
    {
        auto request = std::make_unique<Request>(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
        auto &descriptor = request->Urb()->UrbControlDescriptorRequest;
        descriptor.Hdr.Length = sizeof(descriptor);
        descriptor.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        descriptor.DescriptorType = type;
        descriptor.TransferBuffer = buffer.data();
        descriptor.TransferBufferLength = static_cast<ULONG>(buffer.size());
        return request;
    }

    void Configure()
    {
        std::unique_ptr<Request> select = SelectInterfaceZero(32);
        auto &request = select->Urb()->UrbSelectConfiguration;
        ASSERT_EQ(request.Hdr.Status, USBD_STATUS_SUCCESS);
        ASSERT_EQ(request.Interface.NumberOfPipes, 2u);
        in_ = request.Interface.Pipes[0];
        out_ = request.Interface.Pipes[1];
    }

    // The configuration descriptor of the given length read from the device, and interface 0's
    // first setting selected with room for two pipes; the request, run to its end.
    std::unique_ptr<Request> SelectInterfaceZero(std::size_t configurationBytes)
    {
        configuration_ = standin::SystemBuffer(configurationBytes);
        EXPECT_EQ(Run(*GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, configuration_)), STATUS_SUCCESS);
        auto select = std::make_unique<Request>(sizeof(_URB_SELECT_CONFIGURATION) + sizeof(USBD_PIPE_INFORMATION));
        auto &request = select->Urb()->UrbSelectConfiguration;
        request.Hdr.Length = sizeof(_URB_SELECT_CONFIGURATION) + sizeof(USBD_PIPE_INFORMATION);
        request.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        request.ConfigurationDescriptor = configuration_.as<USB_CONFIGURATION_DESCRIPTOR>();
        request.Interface.Length = sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION);
        request.Interface.Pipes[0].MaximumTransferSize = 65536;
        request.Interface.Pipes[1].MaximumTransferSize = 65536;
        Run(*select);
        return select;
    }

    // A bulk transfer on the pipe from a buffer of the given size.
    std::unique_ptr<Request> Bulk(const USBD_PIPE_INFORMATION &pipe, ULONG length,
                                  standin::SystemBuffer &buffer)
    {
        auto request = std::make_unique<Request>(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
        auto &bulk = request->Urb()->UrbBulkOrInterruptTransfer;
        bulk.Hdr.Length = sizeof(bulk);
        bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        bulk.PipeHandle = pipe.PipeHandle;
        // Bit 7 of the endpoint address gives the direction: 0x81 & 0x80 is set, so the transfer
        // is IN and may end short; 0x02 leaves the flags at 0, which means OUT.
        bulk.TransferFlags = (pipe.EndpointAddress & 0x80) != 0 ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
        bulk.TransferBuffer = buffer.data();
        bulk.TransferBufferLength = length;
        return request;
    }

    std::unique_ptr<Request> PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe)
    {
        auto request = std::make_unique<Request>(sizeof(_URB_PIPE_REQUEST));
        request->Urb()->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
        request->Urb()->UrbPipeRequest.Hdr.Function = function;
        request->Urb()->UrbPipeRequest.PipeHandle = pipe;
        return request;
    }

    // Submits, and moves the clock on until the request is done: its final status.
    NTSTATUS Run(Request &request)
    {
        NTSTATUS status = request.Submit(pdo_);
        // Jumps from one due time to the next instead of stepping through idle time. When nothing
        // more is due the loop stops, so a request that the device holds forever cannot hang the
        // test.
        while (status == STATUS_PENDING && !request.Done() && clock_.NextDue()) {
            clock_.AdvanceTo(*clock_.NextDue());
        }
        // The status block is used only if the call was pending and has since completed. A result
        // of STATUS_PENDING therefore means that the clock ran dry with the request still held.
        return status == STATUS_PENDING && request.Done() ? request.Status() : status;
    }

    // Submissions come from another thread, as the companion's do, so that the bus defers
    // their completions to the clock.
    NTSTATUS SubmitFromWorker(Request &request)
    {
        NTSTATUS status = STATUS_SUCCESS;
        // Joining before the return makes the worker's write to status visible here and keeps the
        // captured references valid.
        std::thread worker([&] { status = request.Submit(pdo_); });
        worker.join();
        return status;
    }

    standin::VirtualTimeScheduler clock_;
    std::unique_ptr<ScriptedFunction> device_;
    std::unique_ptr<standin::usb::UsbBus> bus_;
    PDEVICE_OBJECT pdo_ = nullptr;
    standin::SystemBuffer configuration_;
    USBD_PIPE_INFORMATION in_{};
    USBD_PIPE_INFORMATION out_{};
    std::vector<TransferEvent> events_;
    std::vector<std::vector<std::uint8_t>> data_;  // each event's data, copied
};

TEST_F(UsbBusTest, PlugEnumeratesAndTheMonitorSeesEveryRequestOfIt)
{
    Start(BusSpeed::High, 512);
    struct Expected {
        std::uint8_t address, request;
        std::uint16_t value, length;
    };
    // The first two requests go to address 0; the second assigns address 2, which the rest use.
    // The configuration is read as 9 bytes first, then in full as 32. The last two rows are the
    // requests that Configure makes.
    std::vector<Expected> expected{{0, 6, 0x0100, 64}, {0, 5, 2, 0},       {2, 6, 0x0100, 18},
                                   {2, 6, 0x0200, 9},  {2, 6, 0x0200, 32}, {2, 6, 0x0200, 32},
                                   {2, 9, 1, 0}};
    ASSERT_EQ(events_.size(), 2 * expected.size()) << "a submission and a completion each";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // Since each request completes before the next is submitted, row i is found at events 2i
        // and 2i + 1.
        const TransferEvent &submitted = events_[2 * i];
        const TransferEvent &completed = events_[2 * i + 1];
        EXPECT_EQ(submitted.stage, TransferEvent::Stage::Submitted);
        EXPECT_EQ(completed.stage, TransferEvent::Stage::Completed);
        EXPECT_EQ(submitted.id, completed.id);
        EXPECT_EQ(submitted.address, expected[i].address);
        ASSERT_TRUE(submitted.setup);
        EXPECT_EQ(submitted.setup->request, expected[i].request);
        EXPECT_EQ(submitted.setup->value, expected[i].value);
        EXPECT_EQ(submitted.setup->length, expected[i].length);
        EXPECT_EQ(completed.status, USBD_STATUS_SUCCESS);
    }
    // Index 9 is the completion of row 4 (2 * 4 + 1), the first read of all 32 bytes.
    EXPECT_EQ(data_[9].size(), 32u) << "the whole configuration descriptor, for the monitor";
    for (std::size_t i = 1; i < events_.size(); ++i) {
        EXPECT_GE(events_[i].at, events_[i - 1].at) << "times never go back";
    }
}

TEST_F(UsbBusTest, SelectConfigurationOpensEachEndpointAsAPipe)
{
    Start(BusSpeed::Full, 64);
    EXPECT_EQ(in_.EndpointAddress, 0x81);
    EXPECT_EQ(out_.EndpointAddress, 0x02);
    EXPECT_EQ(in_.MaximumPacketSize, 64);
    EXPECT_EQ(in_.PipeType, UsbdPipeTypeBulk);
    EXPECT_NE(in_.PipeHandle, nullptr);
    EXPECT_NE(in_.PipeHandle, out_.PipeHandle);
    ASSERT_FALSE(device_->setups.empty());
    // Selecting the configuration is the last control request of Start. Its value, 1, is the
    // configuration value in the scripted descriptor.
    EXPECT_EQ(device_->setups.back().request, 0x09) << "SET_CONFIGURATION";
    EXPECT_EQ(device_->setups.back().value, 1);
}

// A configuration whose endpoint has no room in its packets (wMaxPacketSize 0, or only the
// extra-transaction bits set) cannot be selected: the host controller refuses to open such a
// pipe, so no transfer can loop on it.
TEST_F(UsbBusTest, EndpointWithoutAPacketSizeIsNotOpened)
{
    for (std::uint16_t packetField : {0x0000, 0x1800}) {
        SCOPED_TRACE(packetField);
        Plug(std::make_unique<ScriptedFunction>(packetField));
        std::unique_ptr<Request> select = SelectInterfaceZero(32);
        EXPECT_EQ(select->Status(), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(select->UsbdStatus(), USBD_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(select->Urb()->UrbSelectConfiguration.Interface.NumberOfPipes, 0u);
        bus_.reset();
    }
}

// An interface setting described twice is the first description's, as the host's stack takes it.
TEST_F(UsbBusTest, InterfaceDescribedTwiceOpensTheFirstDescriptionsPipes)
{
    const ScriptedFunction::Bytes configuration{
        9, 2, 55, 0, 1, 1, 0, 0x80, 50,
        9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,
        7, 5, 0x81, 2, 64, 0, 0,
        7, 5, 0x02, 2, 64, 0, 0,
        9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,
        7, 5, 0x83, 2, 0, 2, 0,
        7, 5, 0x04, 2, 0, 2, 0};
    Plug(std::make_unique<ScriptedFunction>(configuration));
    std::unique_ptr<Request> select = SelectInterfaceZero(configuration.size());
    auto &interface = select->Urb()->UrbSelectConfiguration.Interface;
    ASSERT_EQ(select->UsbdStatus(), USBD_STATUS_SUCCESS);
    ASSERT_EQ(interface.NumberOfPipes, 2u);
    EXPECT_EQ(interface.Pipes[0].EndpointAddress, 0x81);
    EXPECT_EQ(interface.Pipes[1].EndpointAddress, 0x02);
    EXPECT_EQ(interface.Pipes[0].MaximumPacketSize, 64);
}

// Each transaction takes a packet slot; frames hold 19 (full speed, 1 ms) or 13 (high speed,
// 125 us) of them, and a transfer completes as its last slot ends.
TEST_F(UsbBusTest, BulkTransfersCompleteAfterTheirPacketsTimeOnTheBus)
{
    struct Case {
        BusSpeed speed;
        std::uint16_t packet;
        ULONG length;
        std::chrono::nanoseconds takes;
    };
    // One full-speed slot is 1 ms / 19, or 52,631 ns. At 64 bytes a packet, 65536 bytes need 1024
    // slots: 53 whole frames and 17 slots, 53,894,736 ns. At high speed 128 packets make 9 frames
    // of 125 us and 11 slots, 1,230,769 ns.
    for (Case c : {Case{BusSpeed::Full, 64, 31, 52'631ns}, Case{BusSpeed::Full, 64, 65536, 53'894'736ns},
                   Case{BusSpeed::High, 512, 13, 9'615ns}, Case{BusSpeed::High, 512, 65536, 1'230'769ns}}) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes in packets of " << c.packet);
        Start(c.speed, c.packet);
        // Division drops the remainder, so 3 ms becomes 10 ms and 10 ms becomes 20 ms. Both frame
        // lengths divide 10 ms, so the transfer starts with an empty frame at either speed.
        clock_.AdvanceTo((clock_.Now() / 10ms + 1) * 10ms);  // a frame's start, past configuring
        standin::SystemBuffer buffer(c.length);
        auto transfer = Bulk(out_, c.length, buffer);
        standin::Time start = clock_.Now();
        ASSERT_EQ(SubmitFromWorker(*transfer), STATUS_PENDING);
        // Checking one nanosecond before the end and then at the end pins the completion to the
        // exact time, so neither an early nor a late one passes.
        clock_.AdvanceTo(start + c.takes - 1ns);
        EXPECT_FALSE(transfer->Done());
        clock_.AdvanceTo(start + c.takes);
        ASSERT_TRUE(transfer->Done());
        EXPECT_EQ(transfer->Status(), STATUS_SUCCESS);
        EXPECT_EQ(transfer->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, c.length);
        bus_.reset();
    }
}

TEST_F(UsbBusTest, FullSpeedFrameHoldsNineteenPacketsAndTheNextTransferQueuesBehind)
{
    // Tests the schedule on its own, without a bus or a device, so Start is not called.
    standin::usb::FrameSchedule schedule(standin::usb::TimingOf(BusSpeed::Full));
    standin::Time end{0};
    for (int i = 0; i < 19; ++i) {
        // Every booking asks for time 0, so each lands behind the one before. The end is exactly 1
        // ms although 19 slots of 52,631 ns add up to 999,989 ns: rounding must not build up from
        // slot to slot.
        end = schedule.Book(standin::Time{0}, 1);
    }
    EXPECT_EQ(end, standin::Time{1ms}) << "19 packets fill the first frame";
    // The twentieth packet finds the first frame full and ends in the second.
    EXPECT_GT(schedule.Book(standin::Time{0}, 1), standin::Time{1ms});
    EXPECT_EQ(schedule.Book(standin::Time{5ms}, 19), standin::Time{6ms}) << "a later one starts on its own frame";
}

// High speed, 13 slots per 125 us microframe: slot n of a microframe starts n x 125/13 us in.
TEST_F(UsbBusTest, TheControllerTakesItsLatencyToSeeATransferOnAnIdleBusOnly)
{
    using standin::Time;
    const struct {
        const char *name;
        std::chrono::microseconds latency;
        Time firstEnds;   // a one-packet transfer submitted at 1 ms
        Time secondEnds;  // another submitted at once behind it
        Time laterEnds;   // one submitted at 5 ms, the bus idle again
    } cases[] = {
        {"no latency", 0us, Time{1000us} + Time{9615ns}, Time{1000us} + Time{19230ns},
         Time{5000us} + Time{9615ns}},
        {"EHCI's 250 us", 250us, Time{1250us} + Time{9615ns}, Time{1250us} + Time{19230ns},
         Time{5250us} + Time{9615ns}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        standin::usb::FrameSchedule schedule(standin::usb::TimingOf(BusSpeed::High, c.latency));
        EXPECT_EQ(schedule.PacketStart(Time{1ms}, 0), Time{1ms} + c.latency) << "where its packet will lie";
        EXPECT_EQ(schedule.Book(Time{1ms}, 1), c.firstEnds);
        EXPECT_EQ(schedule.PacketStart(Time{1ms}, 0), c.firstEnds) << "the slot after the last booked";
        EXPECT_EQ(schedule.PacketStart(Time{1ms}, 1), c.secondEnds);
        EXPECT_EQ(schedule.Book(Time{1ms}, 1), c.secondEnds) << "queued: follows at once";
        EXPECT_EQ(schedule.Book(Time{5ms}, 1), c.laterEnds);
    }
    standin::usb::FrameSchedule instant(standin::usb::TimingOf(BusSpeed::Instant, 250us));
    EXPECT_EQ(instant.Book(Time{1ms}, 100), Time{1ms}) << "the instant bus takes no time";
}

TEST_F(UsbBusTest, ShortPacketEndsAnInTransfer)
{
    Start(BusSpeed::High, 512);
    // 512 bytes fill a packet, so the transfer goes on; 100 do not, so it ends with 612 bytes.
    // Filling the 4096 asked for would have taken eight packets, and the count of two shows that
    // the bus stopped asking.
    device_->Queue(Handshake::Ack, 512);
    device_->Queue(Handshake::Ack, 100);
    standin::SystemBuffer buffer(4096);
    auto transfer = Bulk(in_, 4096, buffer);
    ASSERT_EQ(Run(*transfer), STATUS_SUCCESS);
    EXPECT_EQ(transfer->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 612u);
    EXPECT_EQ(device_->packetsIn, 2u);
}

TEST_F(UsbBusTest, StallOrTransactionErrorHaltsThePipeUntilItIsReset)
{
    struct Case {
        Handshake handshake;
        USBD_STATUS status;
    };
    for (Case c : {Case{Handshake::Stall, USBD_STATUS_STALL_PID}, Case{Handshake::NoResponse, USBD_STATUS_XACT_ERROR}}) {
        SCOPED_TRACE(static_cast<int>(c.handshake));
        Start(BusSpeed::High, 512);
        standin::SystemBuffer buffer(13);
        // Only this one answer is queued. Later transactions find the queue empty and are
        // acknowledged, so any further failure comes from the halted pipe and not from the device.
        device_->Queue(c.handshake);
        auto failed = Bulk(in_, 13, buffer);
        EXPECT_EQ(Run(*failed), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(failed->UsbdStatus(), c.status);

        auto onHalted = Bulk(in_, 13, buffer);
        Run(*onHalted);
        EXPECT_EQ(onHalted->UsbdStatus(), USBD_STATUS_ENDPOINT_HALTED);
        // Taking the finding also clears it; left in place, it would fail the test in TearDown.
        auto findings = TakeFindings();
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].rule, standin::Rule::TransferOnHaltedPipe);

        auto reset = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, in_.PipeHandle);
        EXPECT_EQ(Run(*reset), STATUS_SUCCESS);
        EXPECT_EQ(device_->setups.back().request, 0x01) << "CLEAR_FEATURE to the device";
        // The index of the request names the endpoint, here bulk-in.
        EXPECT_EQ(device_->setups.back().index, 0x81);
        // The same transfer now succeeds, which shows that the reset lifted the halt in the bus as
        // well as telling the device.
        auto after = Bulk(in_, 13, buffer);
        EXPECT_EQ(Run(*after), STATUS_SUCCESS);
        // The next round's Start replaces the device, so this bus has to go first.
        bus_.reset();
    }
}

// A device that moves whole transfers (a real one) gets each at once, and what it moved counts
// even when it then failed; its failures halt the pipe as a packet's do.
TEST_F(UsbBusTest, WholeTransfersGoAtOnceAndKeepWhatMovedWhenTheyFail)
{
    Start(BusSpeed::Instant, 512);
    device_->MoveWholeTransfers();
    standin::SystemBuffer buffer(65536);
    // With nothing queued the device acknowledges the full length, so all 65536 bytes move in a
    // single call.
    auto whole = Bulk(in_, 65536, buffer);
    ASSERT_EQ(Run(*whole), STATUS_SUCCESS);
    EXPECT_EQ(whole->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 65536u);
    EXPECT_EQ(device_->wholeTransfers, std::vector<std::size_t>{65536});
    EXPECT_EQ(device_->packetsIn, 0u) << "nothing asked packet by packet";

    // The length queued beside the stall is what the device claims to have moved before it failed,
    // 1024 of the 4096 bytes.
    device_->Queue(Handshake::Stall, 1024);
    auto stalled = Bulk(out_, 4096, buffer);
    EXPECT_EQ(Run(*stalled), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled->UsbdStatus(), USBD_STATUS_STALL_PID);
    EXPECT_EQ(stalled->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 1024u)
        << "the bytes that went before the stall";
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().length, 1024u) << "and so the monitor sees it";
    // The stall was on the OUT pipe, so the halt is checked there; this transfer is refused and
    // leaves the one finding taken below.
    auto onHalted = Bulk(out_, 31, buffer);
    Run(*onHalted);
    EXPECT_EQ(onHalted->UsbdStatus(), USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_EQ(TakeFindings().size(), 1u);
}

// A device that finds itself gone in a transfer ends that transfer and every request after,
// as unplugging does, also those that never reach it.
TEST_F(UsbBusTest, ADeviceGoneInATransferTakesEveryLaterRequestWithIt)
{
    Start(BusSpeed::Instant, 512);
    device_->MoveWholeTransfers();
    device_->Queue(Handshake::Gone);
    standin::SystemBuffer buffer(512);
    auto lost = Bulk(in_, 512, buffer);
    EXPECT_EQ(Run(*lost), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(lost->UsbdStatus(), USBD_STATUS_DEVICE_GONE);
    // Both counters are added up because the later requests differ in kind: a bulk transfer would
    // show in wholeTransfers, a pipe reset as a control request in setups.
    std::size_t asked = device_->wholeTransfers.size() + device_->setups.size();
    auto later = Bulk(out_, 31, buffer);
    EXPECT_EQ(Run(*later), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(later->UsbdStatus(), USBD_STATUS_DEVICE_GONE);
    auto reset = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, in_.PipeHandle);
    EXPECT_EQ(Run(*reset), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(device_->wholeTransfers.size() + device_->setups.size(), asked) << "nothing reached it";
    bus_->Unplug();  // the surprise removal that follows finds it gone already
    // Using a device that has gone is no misuse, so the failed requests leave no findings.
    EXPECT_TRUE(TakeFindings().empty());
}

TEST_F(UsbBusTest, NakHoldsTheTransferUntilItsPipeIsAborted)
{
    Start(BusSpeed::Full, 64);
    device_->Queue(Handshake::Nak);
    standin::SystemBuffer buffer(31);
    auto held = Bulk(out_, 31, buffer);
    ASSERT_EQ(held->Submit(pdo_), STATUS_PENDING);
    // A bulk transfer has no timeout of its own in the bus: a minute of virtual time does not end
    // it.
    clock_.AdvanceBy(60s);
    EXPECT_FALSE(held->Done()) << "a device that NAKs holds the transfer";
    // The submission is already recorded, so the next event, at this index, has to be the end of
    // the held transfer, before anything that the abort itself might add.
    std::size_t seen = events_.size();
    auto abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, out_.PipeHandle);
    EXPECT_EQ(Run(*abort), STATUS_SUCCESS);
    // The abort completes the held transfer before it is itself seen to finish, so no further
    // clock time is needed here.
    ASSERT_TRUE(held->Done());
    EXPECT_EQ(held->Status(), STATUS_CANCELLED);
    EXPECT_EQ(held->UsbdStatus(), USBD_STATUS_CANCELED);
    ASSERT_GT(events_.size(), seen);
    EXPECT_EQ(events_[seen].status, USBD_STATUS_CANCELED);
    EXPECT_EQ(events_[seen].at, clock_.Now()) << "a monitor sees it end when it is aborted";
}

// A host controller runs a pipe's transfers in order. One queued behind a transfer that stalls
// or NAKs never reaches the device: behind a failure it ends with an error as the failed one
// ends (or when the pipe is aborted first), behind a NAK it waits until the pipe is aborted. It
// was sent before the driver could know of the halt, so it is no verifier finding; a transfer
// sent once the failure has been reported is.
TEST_F(UsbBusTest, TransferQueuedBehindOneThatStallsOrNaksNeverReachesTheDevice)
{
    const struct {
        const char *name;
        Handshake first;
        bool abortFirst;  // the driver aborts the pipe before the first transfer has ended
        USBD_STATUS firstEnds;
        USBD_STATUS queuedEnds;
    } cases[] = {
        {"stall", Handshake::Stall, false, USBD_STATUS_STALL_PID, USBD_STATUS_ENDPOINT_HALTED},
        {"transaction error", Handshake::NoResponse, false, USBD_STATUS_XACT_ERROR, USBD_STATUS_ENDPOINT_HALTED},
        {"stall, then an abort", Handshake::Stall, true, USBD_STATUS_STALL_PID, USBD_STATUS_CANCELED},
        {"NAK, then an abort", Handshake::Nak, true, USBD_STATUS_CANCELED, USBD_STATUS_CANCELED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Start(BusSpeed::High, 512);
        standin::SystemBuffer data(512);
        standin::SystemBuffer csw(13);
        device_->Queue(c.first);
        auto first = Bulk(in_, 512, data);
        auto queued = Bulk(in_, 13, csw);
        ASSERT_EQ(SubmitFromWorker(*first), STATUS_PENDING);
        ASSERT_EQ(SubmitFromWorker(*queued), STATUS_PENDING);
        ASSERT_FALSE(events_.empty());
        std::uint64_t queuedId = events_.back().id;
        EXPECT_EQ(device_->packetsIn, 1u) << "the queued transfer reached the device";
        if (c.abortFirst) {
            EXPECT_EQ(Run(*PipeRequest(URB_FUNCTION_ABORT_PIPE, in_.PipeHandle)), STATUS_SUCCESS);
            ASSERT_TRUE(queued->Done()) << "an abort ends what waits in the pipe's queue";
        }
        while (!(first->Done() && queued->Done()) && clock_.NextDue()) {
            clock_.AdvanceTo(*clock_.NextDue());
            EXPECT_TRUE(c.abortFirst || queued->Done() == first->Done()) << "it ends as the one it waits behind";
        }
        ASSERT_TRUE(first->Done());
        ASSERT_TRUE(queued->Done());
        EXPECT_EQ(first->UsbdStatus(), c.firstEnds);
        EXPECT_EQ(queued->UsbdStatus(), c.queuedEnds);
        EXPECT_EQ(queued->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
        EXPECT_EQ(device_->packetsIn, 1u);
        EXPECT_TRUE(TakeFindings().empty()) << "queued before the halt was known: no finding";
        auto seen = std::find_if(events_.begin(), events_.end(), [&](const TransferEvent &event) {
            return event.id == queuedId && event.stage == TransferEvent::Stage::Completed;
        });
        ASSERT_NE(seen, events_.end()) << "a monitor sees it end";
        EXPECT_EQ(seen->status, c.queuedEnds);

        if (c.first != Handshake::Nak) {
            auto late = Bulk(in_, 13, csw);
            Run(*late);
            EXPECT_EQ(late->UsbdStatus(), USBD_STATUS_ENDPOINT_HALTED);
            auto findings = TakeFindings();
            ASSERT_EQ(findings.size(), 1u) << "sent once the halt was reported";
            EXPECT_EQ(findings[0].rule, standin::Rule::TransferOnHaltedPipe);
            EXPECT_EQ(Run(*PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, in_.PipeHandle)),
                      STATUS_SUCCESS);
        }
        auto after = Bulk(in_, 13, csw);
        EXPECT_EQ(Run(*after), STATUS_SUCCESS);
        EXPECT_EQ(device_->packetsIn, 2u);
        bus_.reset();
        events_.clear();
    }
}

// The failed transfer may complete on another processor while its sender is still sending the
// next one, queued behind it: that one was on its way before its sender could know of the halt,
// and is no finding. Once the sender has seen the failure, a transfer on the halted pipe is.
TEST_F(UsbBusTest, TransferSentBeforeItsSenderHasSeenTheFailureAheadOfItIsNoFinding)
{
    Start(BusSpeed::High, 512);
    standin::SystemBuffer data(512);
    standin::SystemBuffer csw(13);
    standin::SystemBuffer again(13);
    device_->Queue(Handshake::Stall);
    auto failed = Bulk(in_, 512, data);
    auto unseen = Bulk(in_, 13, csw);
    auto seen = Bulk(in_, 13, again);
    std::atomic<int> step{0};
    std::thread sender([&] {
        EXPECT_EQ(failed->Submit(pdo_), STATUS_PENDING);
        step = 1;
        while (step != 2) {
            std::this_thread::yield();
        }
        EXPECT_EQ(unseen->Submit(pdo_), STATUS_PENDING);
        EXPECT_TRUE(failed->Done()) << "it looks, and sees the failure";
        EXPECT_EQ(seen->Submit(pdo_), STATUS_PENDING);
    });
    while (step != 1) {
        std::this_thread::yield();
    }
    clock_.AdvanceBy(1ms);  // the failed transfer completes meanwhile
    step = 2;
    sender.join();
    clock_.AdvanceBy(1ms);
    ASSERT_TRUE(unseen->Done() && seen->Done());
    EXPECT_EQ(failed->UsbdStatus(), USBD_STATUS_STALL_PID);
    EXPECT_EQ(unseen->UsbdStatus(), USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_EQ(seen->UsbdStatus(), USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_EQ(device_->packetsIn, 1u) << "neither reached the device";
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::TransferOnHaltedPipe);
    EXPECT_NE(findings[0].object.find(standin::DescribeAddress(seen->Urb())), std::string::npos)
        << findings[0].object;
}

// Behind a transfer that the device carries out, the next on the pipe runs as soon as it is sent
// and follows it on the bus at once, without the controller's latency to an idle bus.
TEST_F(UsbBusTest, TransferQueuedBehindOneThatSucceedsFollowsItAtOnce)
{
    Plug(std::make_unique<ScriptedFunction>(512), BusSpeed::High, 250us);
    Configure();
    clock_.AdvanceTo((clock_.Now() / 10ms + 1) * 10ms);
    standin::SystemBuffer data(4096);
    standin::SystemBuffer csw(13);
    device_->Queue(Handshake::Ack, 512);
    device_->Queue(Handshake::Ack, 512);
    device_->Queue(Handshake::Ack, 100);  // a short data stage
    device_->Queue(Handshake::Ack, 13);
    auto first = Bulk(in_, 4096, data);
    auto queued = Bulk(in_, 13, csw);
    standin::Time start = clock_.Now();
    ASSERT_EQ(SubmitFromWorker(*first), STATUS_PENDING);
    ASSERT_EQ(SubmitFromWorker(*queued), STATUS_PENDING);
    while (!queued->Done() && clock_.NextDue()) {
        clock_.AdvanceTo(*clock_.NextDue());
    }
    ASSERT_TRUE(first->Done());
    EXPECT_EQ(first->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 1124u);
    EXPECT_EQ(queued->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 13u);
    // Three packets, then one more: 250 us to see the first, then four slots of 125/13 us.
    EXPECT_EQ(clock_.Now() - start, 250us + 4 * 125'000ns / 13);
    EXPECT_TRUE(TakeFindings().empty());
}

TEST_F(UsbBusTest, UnplugEndsWhatTheDeviceHeldAndEveryRequestAfter)
{
    Start(BusSpeed::Full, 64);
    device_->Queue(Handshake::Nak);
    standin::SystemBuffer buffer(31);
    auto held = Bulk(in_, 31, buffer);
    ASSERT_EQ(held->Submit(pdo_), STATUS_PENDING);
    bus_->Unplug();
    // Unplug ends the held transfer during the call; the clock is not moved between the two lines.
    ASSERT_TRUE(held->Done());
    EXPECT_EQ(held->Status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(held->UsbdStatus(), USBD_STATUS_DEVICE_GONE);
    auto later = Bulk(in_, 31, buffer);
    EXPECT_EQ(Run(*later), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(later->UsbdStatus(), USBD_STATUS_DEVICE_GONE);
}

// In real time a transfer due within a first poll stays with a submitter that holds its short
// completions until it waits; pulled out before then, the device's transfer still ends at the
// cut, on the thread that cuts it, and the held completion finds it ended.
TEST_F(UsbBusTest, UnplugEndsATransferItsSubmitterStillHolds)
{
    standin::RealTimeScheduler realTime;
    standin::ShortWaitScheduler shortWaits(realTime);
    Plug(std::make_unique<ScriptedFunction>(512), BusSpeed::High, 250us, &shortWaits);
    Configure();
    standin::SystemBuffer data(4096);
    for (int packet = 0; packet < 8; ++packet) {
        device_->Queue(Handshake::Ack, 512);
    }
    auto transfer = Bulk(in_, 4096, data);
    {
        standin::CompletionHold hold;
        ASSERT_EQ(transfer->Submit(pdo_), STATUS_PENDING);
        EXPECT_FALSE(transfer->Done()) << "completed inside its submission";
        bus_->Unplug();
        ASSERT_TRUE(transfer->Done()) << "the unplug left the held transfer pending";
    }
    EXPECT_EQ(transfer->Status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(transfer->UsbdStatus(), USBD_STATUS_DEVICE_GONE);
    realTime.Stop();  // runs the completion the hold handed over: it completes nothing twice
    EXPECT_TRUE(TakeFindings().empty());
}

TEST_F(UsbBusTest, ControlTransferToADeviceThatDoesNotAnswerTimesOut)
{
    Start(BusSpeed::High, 512);
    // Set only after Start, since enumeration and configuration need their control requests
    // answered.
    device_->AnswerControl(Handshake::Nak);
    standin::SystemBuffer buffer(18);
    std::unique_ptr<Request> request = GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, buffer);
    Request &get = *request;
    auto &descriptor = get.Urb()->UrbControlDescriptorRequest;
    ASSERT_EQ(SubmitFromWorker(get), STATUS_PENDING);
    // One millisecond before the limit the request is still pending, and the next millisecond ends
    // it, so the timeout is checked from both sides.
    clock_.AdvanceBy(standin::usb::kControlTimeout - 1ms);
    EXPECT_FALSE(get.Done());
    clock_.AdvanceBy(1ms);
    ASSERT_TRUE(get.Done());
    EXPECT_EQ(get.Status(), STATUS_IO_TIMEOUT);
    EXPECT_EQ(get.UsbdStatus(), USBD_STATUS_TIMEOUT);
    // The URB's length is both input and result: 18 were asked for, and 0 says that none arrived.
    EXPECT_EQ(descriptor.TransferBufferLength, 0u);
}

// Each misuse is refused with a status and named by the verifier; nothing reaches the device.
TEST_F(UsbBusTest, UrbMisuseIsReportedAndRefused)
{
    Start(BusSpeed::High, 512);
    standin::SystemBuffer small(16);
    // Larger than the pipe's maximum, so that a length of 65537 breaks only the pipe's limit and
    // not the buffer's bounds.
    standin::SystemBuffer big(128 * 1024);
    struct Case {
        standin::Rule rule;
        USBD_STATUS status;
        std::function<void(_URB_BULK_OR_INTERRUPT_TRANSFER &)> spoil;
    };
    // Each case spoils a valid 16-byte transfer in one respect, so exactly one rule should be
    // reported. A length of 17, for example, passes the small buffer's end by one byte.
    std::vector<Case> cases{
        {standin::Rule::UrbUnknownPipe, USBD_STATUS_INVALID_PIPE_HANDLE,
         [](auto &bulk) { bulk.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x42); }},
        {standin::Rule::TransferBufferTooShort, USBD_STATUS_INVALID_PARAMETER,
         [](auto &bulk) { bulk.TransferBufferLength = 17; }},
        {standin::Rule::UrbShorterThanRecord, USBD_STATUS_INVALID_PARAMETER,
         [](auto &bulk) { bulk.Hdr.Length = sizeof(_URB_HEADER); }},
        {standin::Rule::TransferOverPipeMaximum, USBD_STATUS_INVALID_PARAMETER,
         [&](auto &bulk) {
             bulk.TransferBuffer = big.data();
             bulk.TransferBufferLength = 65537;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(standin::RuleText(c.rule));
        // Enumeration sends no bulk packets, but comparing with a count taken here keeps each case
        // independent of those before it.
        std::size_t before = device_->packetsOut.size();
        auto request = Bulk(out_, 16, small);
        c.spoil(request->Urb()->UrbBulkOrInterruptTransfer);
        EXPECT_NE(Run(*request), STATUS_SUCCESS);
        EXPECT_EQ(request->UsbdStatus(), c.status);
        EXPECT_EQ(device_->packetsOut.size(), before);
        auto findings = TakeFindings();
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].rule, c.rule);
    }
}

TEST_F(UsbBusTest, UrbSubmittedAgainWhilePendingIsReported)
{
    Start(BusSpeed::Full, 64);
    device_->Queue(Handshake::Nak);
    standin::SystemBuffer buffer(31);
    auto held = Bulk(out_, 31, buffer);
    ASSERT_EQ(held->Submit(pdo_), STATUS_PENDING);
    Request again(16);
    // The second IRP has its own event and status block, so refusing it cannot mark the held
    // request as done.
    KEVENT done;
    IO_STATUS_BLOCK status{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo_, nullptr, 0, nullptr, 0,
                                             TRUE, &done, &status);
    // Only the URB is shared; it still belongs to the first IRP, which the NAK keeps pending.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = held->Urb();
    EXPECT_EQ(IofCallDriver(pdo_, irp), STATUS_INVALID_PARAMETER);
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::UrbResubmitted);
    // Ends the held transfer while its URB, event and buffer still exist. They are locals and
    // would be gone by the time TearDown resets the bus.
    bus_->Unplug();
    EXPECT_TRUE(held->Done());
}

TEST_F(UsbBusTest, PhysicalDeviceAgreesToPlugAndPlayAndPower)
{
    Start(BusSpeed::High, 512);
    EXPECT_EQ(standin::SendPnpRequest(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    // The stop query is the one request that the device's object does not support; starting and
    // setting power succeed.
    EXPECT_EQ(standin::SendPnpRequest(pdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(standin::SendPowerRequest(pdo_, IRP_MN_SET_POWER), STATUS_SUCCESS);
}

}  // namespace
}  // namespace bulkscsi::test
