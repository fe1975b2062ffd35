// I/O requests: what IoBuildDeviceIoControlRequest builds, how IofCallDriver passes a request
// down, what completion tells the sender, and the verifier's checks on the request's life.
#include <cstdio>
#include <thread>

#include "platform/kernel/model.h"
#include "tests/kernel/scripted_device.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

// Sends single I/O requests to a ScriptedDevice, whose handlers stand for the driver's dispatch
// routines, and compares what the sender sees with what the kernel model records. A Sender builds
// the request around its own event and status block, IofCallDriver hands it to the handler, and
// completion fills in the block, sets the event and ends the request. OutstandingIrps counts
// requests built but not yet completed. The later tests break a rule on purpose, then take the
// findings and expect exactly one, of the rule that was broken.
constexpr ULONG kCode = 0x22000C;

// A sender's side of one request: the event and status block live with it, as on a stack.
struct Sender {
    // The request keeps pointers to both members, so a Sender must stay where it is, and alive,
    // until its request is completed.
    KEVENT event;
    IO_STATUS_BLOCK status{};
    // The event starts unset, so a state of 1 read later can only come from the completion.
    Sender() { KeInitializeEvent(&event, NotificationEvent, FALSE); }

    // The buffers are null whatever the lengths say; the lengths are merely recorded in the stack
    // location. The result is null when the build fails.
    PIRP Build(PDEVICE_OBJECT device, BOOLEAN internal = TRUE, ULONG inputLength = 0,
               ULONG outputLength = 0)
    {
        return IoBuildDeviceIoControlRequest(kCode, device, nullptr, inputLength, nullptr,
                                             outputLength, internal, &event, &status);
    }
};

// Rebuilds the text by which a finding names a request. The control code and major function are
// spelled out, so it fits requests built with kCode and internal TRUE, and a change to kCode has
// to be made here too.
std::string Described(PIRP irp, PDEVICE_OBJECT device)
{
    return "IRP " + standin::DescribeAddress(irp) +
           " (major function 0x0F, control code 0x22000C, to device " +
           standin::DescribeAddress(device) + ")";
}

using IrpTest = KernelTest;

TEST_F(IrpTest, BuildFillsTheStackLocationOfTheFirstDriver)
{
    struct Case {
        BOOLEAN internal;
        CCHAR deviceStackSize;
        UCHAR majorFunction;
        CHAR stackCount;
    };
    // The last case shows the lower bound: a device with stack size 0 still gets a request with
    // one stack location.
    for (Case c : {Case{TRUE, 1, IRP_MJ_INTERNAL_DEVICE_CONTROL, 1},
                   Case{FALSE, 1, IRP_MJ_DEVICE_CONTROL, 1},
                   Case{TRUE, 3, IRP_MJ_INTERNAL_DEVICE_CONTROL, 3},
                   Case{TRUE, 0, IRP_MJ_INTERNAL_DEVICE_CONTROL, 1}}) {
        // The casts make the message show numbers; these are character types and would otherwise
        // print as characters.
        SCOPED_TRACE(testing::Message() << "internal " << int(c.internal) << ", stack size "
                                        << int(c.deviceStackSize));
        ScriptedDevice device(c.deviceStackSize);
        Sender sender;
        PIRP irp = sender.Build(device.get(), c.internal, 5, 7);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(irp->Type, IO_TYPE_IRP);
        EXPECT_EQ(irp->StackCount, c.stackCount);
        // A new request stands one above its top location, as no driver has it yet. With three
        // locations it starts at 4, and the first call takes it to 3.
        EXPECT_EQ(irp->CurrentLocation, c.stackCount + 1);
        EXPECT_EQ(irp->UserEvent, &sender.event);
        EXPECT_EQ(irp->UserIosb, &sender.status);
        // The sender has no location of its own, so its parameters are written to the next one,
        // which becomes the first driver's current location.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        EXPECT_EQ(next->MajorFunction, c.majorFunction);
        EXPECT_EQ(next->Parameters.DeviceIoControl.IoControlCode, kCode);
        EXPECT_EQ(next->Parameters.DeviceIoControl.InputBufferLength, 5u);
        EXPECT_EQ(next->Parameters.DeviceIoControl.OutputBufferLength, 7u);
        // The count is 1 in every round because the call at the end of the round before completed
        // that round's request.
        EXPECT_EQ(standin::OutstandingIrps(), 1u);
        IofCallDriver(device.get(), irp);  // unhandled: completed by the I/O manager
    }
}

TEST_F(IrpTest, CallPassesTheRequestOneLocationDown)
{
    ScriptedDevice device(2);
    Sender sender;
    PIRP irp = sender.Build(device.get());
    PIO_STACK_LOCATION expected = IoGetNextIrpStackLocation(irp);
    // A mark for the handler to find. Parameters is a union, so this writes over fields of the
    // control request, which this test doesn't read.
    expected->Parameters.Others.Argument1 = &sender;
    device.OnRequest(IRP_MJ_INTERNAL_DEVICE_CONTROL, [&](PDEVICE_OBJECT target, PIRP request) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(request);
        EXPECT_EQ(target, device.get());
        // The same address, not just equal contents: the driver reads the very location the sender
        // filled in.
        EXPECT_EQ(location, expected);
        EXPECT_EQ(location->DeviceObject, device.get());
        EXPECT_EQ(location->Parameters.Others.Argument1, &sender);
        // Two locations put the new request at 3; the call has moved it down to 2.
        EXPECT_EQ(request->CurrentLocation, 2);
        return standin::CompleteRequest(request, STATUS_SUCCESS);
    });
    EXPECT_EQ(IofCallDriver(device.get(), irp), STATUS_SUCCESS);
}

TEST_F(IrpTest, CompletionTellsTheSenderAndFreesTheRequest)
{
    ScriptedDevice device;
    device.OnRequest(IRP_MJ_INTERNAL_DEVICE_CONTROL, [](PDEVICE_OBJECT, PIRP irp) {
        // Status and Information go in before IofCompleteRequest, which copies them to the sender
        // and frees the request. After that the handler may not read irp, so it returns the status
        // as a constant.
        irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
        irp->IoStatus.Information = 7;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DEVICE_NOT_CONNECTED;
    });
    Sender sender;
    EXPECT_EQ(IofCallDriver(device.get(), sender.Build(device.get())), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(sender.status.Status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(sender.status.Information, 7u);
    EXPECT_EQ(KeReadStateEvent(&sender.event), 1);
    EXPECT_EQ(standin::OutstandingIrps(), 0u);
}

TEST_F(IrpTest, MajorFunctionWithoutRoutineAnswersInvalidDeviceRequest)
{
    ScriptedDevice device;
    // The routine is set for the other device control function. The request below is built as
    // internal, so it finds no routine and the handler isn't called.
    device.OnRequest(IRP_MJ_DEVICE_CONTROL, [](PDEVICE_OBJECT, PIRP irp) {
        return standin::CompleteRequest(irp, STATUS_SUCCESS);
    });
    Sender sender;
    EXPECT_EQ(IofCallDriver(device.get(), sender.Build(device.get(), TRUE)),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(sender.status.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(KeReadStateEvent(&sender.event), 1);
    EXPECT_EQ(standin::OutstandingIrps(), 0u);
}

TEST_F(IrpTest, PendingRequestCompletedFromAnotherThread)
{
    ScriptedDevice device;
    std::thread completer;
    device.OnRequest(IRP_MJ_INTERNAL_DEVICE_CONTROL, [&](PDEVICE_OBJECT, PIRP irp) {
        // The mark has to come before the request is handed to the other thread, which may
        // complete and free it at any moment from then on.
        IoMarkIrpPending(irp);
        completer = std::thread([irp] {
            // The delay makes it likely that the sender is already waiting when completion comes.
            // The expectations hold in either order.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            standin::CompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
        });
        return STATUS_PENDING;
    });
    Sender sender;
    EXPECT_EQ(IofCallDriver(device.get(), sender.Build(device.get())), STATUS_PENDING);
    EXPECT_EQ(KeWaitForSingleObject(&sender.event, Suspended, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    // The status block may be read only after the wait, since the other thread writes it.
    EXPECT_EQ(sender.status.Status, STATUS_NO_SUCH_DEVICE);
    // The join comes before the count because the event may be set while the completer is still
    // finishing. A thread left joinable would also end the program when it is destroyed.
    completer.join();
    EXPECT_EQ(standin::OutstandingIrps(), 0u);
}

// Whether the routine completed the request before it returned or leaves it for later, it
// must have marked it pending when it says STATUS_PENDING.
TEST_F(IrpTest, PendingWithoutMarkIsReported)
{
    for (bool completedFirst : {true, false}) {
        SCOPED_TRACE(completedFirst ? "completed in dispatch" : "completed afterwards");
        ScriptedDevice device;
        PIRP held = nullptr;
        device.OnRequest(IRP_MJ_INTERNAL_DEVICE_CONTROL, [&](PDEVICE_OBJECT, PIRP irp) {
            if (completedFirst) {
                standin::CompleteRequest(irp, STATUS_SUCCESS);
            } else {
                held = irp;
            }
            return STATUS_PENDING;
        });
        Sender sender;
        PIRP irp = sender.Build(device.get());
        EXPECT_EQ(IofCallDriver(device.get(), irp), STATUS_PENDING);
        // The finding is there as soon as IofCallDriver returns, before the held request is
        // completed.
        auto findings = TakeFindings();
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].rule, standin::Rule::PendingWithoutMark);
        EXPECT_EQ(findings[0].object, Described(irp, device.get()));
        // Completes the held request while its Sender still exists, so that it isn't outstanding
        // when the session ends.
        if (held != nullptr) {
            standin::CompleteRequest(held, STATUS_SUCCESS);
        }
    }
}

TEST_F(IrpTest, SecondCompletionIsReported)
{
    for (bool whileDispatching : {true, false}) {
        SCOPED_TRACE(whileDispatching ? "inside the dispatch routine" : "after it was freed");
        ScriptedDevice device;
        device.OnRequest(IRP_MJ_INTERNAL_DEVICE_CONTROL, [&](PDEVICE_OBJECT, PIRP irp) {
            standin::CompleteRequest(irp, STATUS_SUCCESS);
            if (whileDispatching) {
                // The first completion has already ended the request, even though its dispatch
                // routine is still running.
                IofCompleteRequest(irp, IO_NO_INCREMENT);
            }
            return STATUS_SUCCESS;
        });
        Sender sender;
        PIRP irp = sender.Build(device.get());
        IofCallDriver(device.get(), irp);
        if (!whileDispatching) {
            IofCompleteRequest(irp, IO_NO_INCREMENT);
        }
        auto findings = TakeFindings();
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].rule, standin::Rule::IrpCompletedTwice);
        // The text gives the address alone, without the major function, code and device that
        // Described adds.
        EXPECT_EQ(findings[0].object, "IRP " + standin::DescribeAddress(irp));
    }
}

TEST_F(IrpTest, RequestSentAfterCompletionIsReported)
{
    ScriptedDevice device;
    Sender sender;
    PIRP irp = sender.Build(device.get());
    // With no handler set, this first call already completes the request, so the second one sends
    // a request that is no longer outstanding.
    IofCallDriver(device.get(), irp);
    EXPECT_EQ(IofCallDriver(device.get(), irp), STATUS_INVALID_PARAMETER);
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::IrpSentNotOutstanding);
}

TEST_F(IrpTest, ForwardingPastTheLastStackLocationIsReported)
{
    ScriptedDevice device(1);
    device.OnRequest(IRP_MJ_INTERNAL_DEVICE_CONTROL, [&](PDEVICE_OBJECT target, PIRP irp) {
        // The request has one location and this driver is on it, so no location is left to forward
        // to. The refused call leaves the request with the handler, which must still complete it.
        EXPECT_EQ(IofCallDriver(target, irp), STATUS_INVALID_PARAMETER);
        return standin::CompleteRequest(irp, STATUS_SUCCESS);
    });
    Sender sender;
    IofCallDriver(device.get(), sender.Build(device.get()));
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::IrpSentPastLastStackLocation);
}

TEST_F(IrpTest, RequestNeverCompletedIsReportedAtTeardown)
{
    ScriptedDevice device;
    device.OnRequest(IRP_MJ_INTERNAL_DEVICE_CONTROL, [](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    });
    Sender sender;
    PIRP irp = sender.Build(device.get());
    EXPECT_EQ(IofCallDriver(device.get(), irp), STATUS_PENDING);
    EXPECT_EQ(standin::OutstandingIrps(), 1u);
    // Ending the session here runs the teardown checks early, so the test can still read their
    // finding.
    session_.End();
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::IrpNeverCompleted);
    EXPECT_EQ(findings[0].object, Described(irp, device.get()));
}

TEST_F(IrpTest, FailedBuildGivesNullOnce)
{
    ScriptedDevice device;
    Sender sender;
    // The failure is used up by one build: the next gives null and leaves nothing outstanding, and
    // the one after that succeeds.
    standin::FailNextIrpBuild();
    EXPECT_EQ(sender.Build(device.get()), nullptr);
    EXPECT_EQ(standin::OutstandingIrps(), 0u);
    PIRP irp = sender.Build(device.get());
    ASSERT_NE(irp, nullptr);
    // Completes the second request, so none is left at the end of the session.
    IofCallDriver(device.get(), irp);
}

}  // namespace
}  // namespace bulkscsi::test
