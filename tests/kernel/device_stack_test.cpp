// Device stacks and plug and play: attaching a device above another, requests that go to the
// top of a stack and come back up it through completion routines, the plug-and-play manager's
// AddDevice and requests, and the verifier's checks on a stack's life.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/kernel/model.h"
#include "tests/kernel/scripted_device.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

using DeviceStackTest = KernelTest;

// A completion routine's record of the calls it saw, and what it answers.
struct RoutineLog {
    // Both vectors grow by one entry on each call, so the same index in each describes the same
    // call.
    std::vector<PDEVICE_OBJECT> devices;
    std::vector<BOOLEAN> pendingReturned;
    // STATUS_SUCCESS lets completion go on up the stack; STATUS_MORE_PROCESSING_REQUIRED stops it
    // and leaves the request with the driver that set the routine.
    NTSTATUS answer = STATUS_SUCCESS;
};

// A routine that lets the request go on up passes the pending mark up, as the driver above
// returned the status from below.
NTSTATUS NTAPI LogCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    // The context is the pointer given to IoSetCompletionRoutine, so the log has to outlive the
    // request.
    auto *log = static_cast<RoutineLog *>(context);
    log->devices.push_back(device);
    log->pendingReturned.push_back(irp->PendingReturned);
    // A request taken back is completed again by the upper driver, which returns a status of its
    // own, so the mark is passed up only when completion goes on from here.
    if (log->answer != STATUS_MORE_PROCESSING_REQUIRED && irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    return log->answer;
}

// An upper device that passes every request of one major function down, with its routine.
void PassDown(ScriptedDevice &upper, PDEVICE_OBJECT lower, UCHAR majorFunction, RoutineLog *log)
{
    // The handler keeps copies of the two pointers, not of what they point to: the lower device
    // and the log must both live until the last request has been sent through the upper device.
    upper.OnRequest(majorFunction, [lower, log](PDEVICE_OBJECT, PIRP irp) {
        if (log == nullptr) {
            // Skipping hands the upper driver's own stack location to the lower driver. That
            // leaves no separate location to hold a completion routine, so this path is only for a
            // null log.
            IoSkipCurrentIrpStackLocation(irp);
        } else {
            // The copy comes first because it resets the control flags of the next location, and
            // those flags say when a routine set there is to run.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, LogCompletion, log, TRUE, TRUE, TRUE);
        }
        // The lower driver's status is returned unchanged. If it is STATUS_PENDING, the upper
        // location needs the pending mark as well, which LogCompletion sets on the way up.
        return IofCallDriver(lower, irp);
    });
}

TEST_F(DeviceStackTest, AttachingPutsTheDeviceOnTopWithOneMoreStackLocation)
{
    // The stack size of 2 given here is the base for the sizes below: the middle device gets 2 + 1
    // = 3 and the top one 3 + 1 = 4.
    ScriptedDevice bottom(2);
    ScriptedDevice middle;
    ScriptedDevice top;
    EXPECT_EQ(IoAttachDeviceToDeviceStack(middle.get(), bottom.get()), bottom.get());
    // The call names the bottom device but returns the device directly below the new one, which is
    // the middle device by now. A driver has to send its requests to that returned device.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(top.get(), bottom.get()), middle.get())
        << "a device attaches to the top of the stack it names";
    EXPECT_EQ(middle.get()->StackSize, 3);
    EXPECT_EQ(top.get()->StackSize, 4);
    EXPECT_EQ(bottom.get()->AttachedDevice, middle.get());
    // IoDetachDevice takes the lower device and removes the one attached above it, so this call
    // frees the top device and the next one the middle device.
    IoDetachDevice(middle.get());
    IoDetachDevice(bottom.get());
    EXPECT_EQ(bottom.get()->AttachedDevice, nullptr);
}

TEST_F(DeviceStackTest, CompletionRoutineRunsForTheDeviceAboveAndSeesThePendingMark)
{
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "lower device completes later" : "lower device completes at once");
        ScriptedDevice lower;
        ScriptedDevice upper;
        IoAttachDeviceToDeviceStack(upper.get(), lower.get());
        // A new log for each round keeps the count of one call below true for both cases.
        RoutineLog log;
        PassDown(upper, lower.get(), IRP_MJ_PNP, &log);
        std::atomic<PIRP> held{nullptr};
        lower.OnRequest(IRP_MJ_PNP, [&](PDEVICE_OBJECT, PIRP irp) {
            if (!pending) {
                return standin::CompleteRequest(irp, STATUS_SUCCESS);
            }
            // The mark has to be made before the request is published in held, because the
            // completer thread may finish the request as soon as it sees the pointer.
            IoMarkIrpPending(irp);
            held = irp;
            return STATUS_PENDING;
        });
        // When the lower device completes at once, held stays null and this thread ends without
        // doing anything. Otherwise it spins until the handler has stored the request, then
        // completes it from outside the dispatch call.
        std::thread completer([&] {
            while (pending && held == nullptr) {
                std::this_thread::yield();
            }
            if (held != nullptr) {
                standin::CompleteRequest(held, STATUS_SUCCESS);
            }
        });
        // The request is addressed to the lower device but enters at the top of its stack. In the
        // pending case the call still returns the final status, so the completer has to be running
        // before it is made.
        EXPECT_EQ(standin::SendPnpRequest(lower.get(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
        completer.join();
        ASSERT_EQ(log.devices.size(), 1u);
        // The routine is handed the device of the driver that set it, not the lower device that
        // completed the request.
        EXPECT_EQ(log.devices[0], upper.get());
        EXPECT_EQ(log.pendingReturned[0], pending ? TRUE : FALSE);
        IoDetachDevice(lower.get());
    }
}

// The usual way to finish a request after the drivers below: the routine takes it back, and
// the upper driver completes it again.
TEST_F(DeviceStackTest, MoreProcessingRequiredStopsCompletionUntilTheUpperDriverCompletes)
{
    ScriptedDevice lower;
    ScriptedDevice upper;
    IoAttachDeviceToDeviceStack(upper.get(), lower.get());
    RoutineLog log;
    log.answer = STATUS_MORE_PROCESSING_REQUIRED;
    lower.OnRequest(IRP_MJ_PNP, [](PDEVICE_OBJECT, PIRP irp) {
        return standin::CompleteRequest(irp, STATUS_SUCCESS);
    });
    upper.OnRequest(IRP_MJ_PNP, [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, LogCompletion, &log, TRUE, TRUE, TRUE);
        // The returned status can be ignored because the lower device completes within the call:
        // the routine has already run and taken the request back when the call returns. A lower
        // device that pended would need a wait here.
        IofCallDriver(lower.get(), irp);
        EXPECT_EQ(standin::OutstandingIrps(), 1u) << "taken back, not yet completed";
        EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, upper.get());
        // This second completion starts at the upper device's location, so the routine does not
        // run again, and its status replaces the STATUS_SUCCESS from below.
        return standin::CompleteRequest(irp, STATUS_DEVICE_NOT_CONNECTED);
    });
    EXPECT_EQ(standin::SendPnpRequest(lower.get(), IRP_MN_START_DEVICE), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(log.devices.size(), 1u);
    EXPECT_EQ(standin::OutstandingIrps(), 0u);
    IoDetachDevice(lower.get());
}

// Lets completion go on up without reading PendingReturned or marking the location, which is the
// omission the next test expects to see reported.
NTSTATUS NTAPI ForgetThePendingMark(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }

// The driver above returned the lower driver's STATUS_PENDING; its routine had to mark its own
// location, and the verdict comes when completion passes that location.
TEST_F(DeviceStackTest, RoutineThatDoesNotPassThePendingMarkUpIsReportedAtCompletion)
{
    ScriptedDevice lower;
    ScriptedDevice upper;
    IoAttachDeviceToDeviceStack(upper.get(), lower.get());
    PIRP held = nullptr;
    lower.OnRequest(IRP_MJ_PNP, [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    upper.OnRequest(IRP_MJ_PNP, [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, ForgetThePendingMark, nullptr, TRUE, TRUE, TRUE);
        return IofCallDriver(lower.get(), irp);
    });
    // The event and the status block are used when the request completes, so they have to stay in
    // scope until then.
    KEVENT done;
    IO_STATUS_BLOCK status{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The request is built by hand because the test needs control back while it is still pending;
    // SendPnpRequest returns only the final status.
    PIRP irp = IoBuildDeviceIoControlRequest(0, upper.get(), nullptr, 0, nullptr, 0, FALSE, &done, &status);
    // The builder fills in a device control request. Its location is still the next one until
    // IofCallDriver moves to it, so the major function is changed there, before the send.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    EXPECT_EQ(IofCallDriver(upper.get(), irp), STATUS_PENDING);
    EXPECT_TRUE(TakeFindings().empty()) << "a routine may still mark it";
    // Completion runs on this thread and passes the upper location, whose driver returned
    // STATUS_PENDING with no mark set, so the finding is there when the call returns.
    standin::CompleteRequest(held, STATUS_SUCCESS);
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::PendingWithoutMark);
    IoDetachDevice(lower.get());
}

TEST_F(DeviceStackTest, CompletionRoutineRunsOnlyForTheOutcomesItAskedFor)
{
    struct Case {
        // These are passed on as the routine's success and error flags; the cancel flag stays
        // FALSE in all cases.
        BOOLEAN onSuccess, onError;
        NTSTATUS status;
        std::size_t calls;
    };
    // Each flag is tried with a status that matches it and one that does not. With onSuccess
    // alone, STATUS_SUCCESS gives one call and STATUS_UNSUCCESSFUL gives none.
    for (Case c : {Case{TRUE, FALSE, STATUS_SUCCESS, 1}, Case{TRUE, FALSE, STATUS_UNSUCCESSFUL, 0},
                   Case{FALSE, TRUE, STATUS_UNSUCCESSFUL, 1}, Case{FALSE, TRUE, STATUS_SUCCESS, 0}}) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << c.status);
        ScriptedDevice lower;
        ScriptedDevice upper;
        IoAttachDeviceToDeviceStack(upper.get(), lower.get());
        RoutineLog log;
        lower.OnRequest(IRP_MJ_PNP, [&](PDEVICE_OBJECT, PIRP irp) { return standin::CompleteRequest(irp, c.status); });
        upper.OnRequest(IRP_MJ_PNP, [&](PDEVICE_OBJECT, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, LogCompletion, &log, c.onSuccess, c.onError, FALSE);
            return IofCallDriver(lower.get(), irp);
        });
        // The sender gets the lower device's status whether or not the routine was called.
        EXPECT_EQ(standin::SendPnpRequest(lower.get(), IRP_MN_START_DEVICE), c.status);
        EXPECT_EQ(log.devices.size(), c.calls);
        IoDetachDevice(lower.get());
    }
}

TEST_F(DeviceStackTest, PnpAndPowerRequestsReachTheTopAndKeepTheirFirstStatusWhenUnanswered)
{
    ScriptedDevice lower;
    ScriptedDevice upper;
    IoAttachDeviceToDeviceStack(upper.get(), lower.get());
    PassDown(upper, lower.get(), IRP_MJ_PNP, nullptr);
    std::vector<UCHAR> seen;
    lower.OnRequest(IRP_MJ_PNP, [&](PDEVICE_OBJECT, PIRP irp) {
        seen.push_back(IoGetCurrentIrpStackLocation(irp)->MinorFunction);
        // The status is read before completion, since the request may no longer exist afterwards.
        // It is the value the request arrived with, which the handler leaves as it is.
        NTSTATUS status = irp->IoStatus.Status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    });
    EXPECT_EQ(standin::SendPnpRequest(lower.get(), IRP_MN_QUERY_STOP_DEVICE), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(seen, std::vector<UCHAR>{IRP_MN_QUERY_STOP_DEVICE});
    upper.OnRequest(IRP_MJ_POWER, [&](PDEVICE_OBJECT, PIRP irp) {
        // This has to come before the skip, while the current stack location is still the upper
        // driver's.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(lower.get(), irp);
    });
    EXPECT_EQ(standin::SendPowerRequest(lower.get(), IRP_MN_SET_POWER), STATUS_INVALID_DEVICE_REQUEST)
        << "the lower device has no power routine";
    IoDetachDevice(lower.get());
}

// The driver of the new device: AddDevice makes its device and attaches it.
struct FunctionDriver {
    ScriptedDevice *device = nullptr;
    // False makes AttachOnAdd leave DO_DEVICE_INITIALIZING set, which the verifier looks for once
    // AddDevice has returned.
    bool clearInitialising = true;
};
// An AddDevice routine receives no context of its own, so AttachOnAdd finds its device and setting
// through this pointer. It has to be set before AddDevice is called with that routine.
FunctionDriver *currentFunctionDriver = nullptr;

NTSTATUS NTAPI AttachOnAdd(PDRIVER_OBJECT, PDEVICE_OBJECT physicalDevice)
{
    PDEVICE_OBJECT device = currentFunctionDriver->device->get();
    IoAttachDeviceToDeviceStack(device, physicalDevice);
    // The device exists before AddDevice runs, so the flag is set here to give both cases the same
    // starting state.
    device->Flags |= DO_DEVICE_INITIALIZING;
    if (currentFunctionDriver->clearInitialising) {
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return STATUS_SUCCESS;
}

TEST_F(DeviceStackTest, AddDeviceCallsTheDriversRoutineAndChecksTheDeviceIsReady)
{
    for (bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "initialising flag cleared" : "initialising flag left set");
        ScriptedDevice physical;
        ScriptedDevice function;
        FunctionDriver driver{&function, clear};
        currentFunctionDriver = &driver;
        EXPECT_EQ(standin::AddDevice(function.driver(), physical.get()), STATUS_NOT_SUPPORTED)
            << "no AddDevice routine named yet";
        function.driver()->DriverExtension->AddDevice = AttachOnAdd;
        EXPECT_EQ(standin::AddDevice(function.driver(), physical.get()), STATUS_SUCCESS);
        EXPECT_EQ(physical.get()->AttachedDevice, function.get());
        auto findings = TakeFindings();
        // A flag left set does not make AddDevice fail: the call still returns STATUS_SUCCESS, and
        // only the finding tells the two cases apart.
        ASSERT_EQ(findings.size(), clear ? 0u : 1u);
        if (!clear) {
            EXPECT_EQ(findings[0].rule, standin::Rule::DeviceInitialisingAfterAddDevice);
        }
        IoDetachDevice(physical.get());
    }
}

TEST_F(DeviceStackTest, OpeningAnInterfaceReachesTheTopOfItsDevicesStack)
{
    ScriptedDevice physical;
    ScriptedDevice function;
    IoAttachDeviceToDeviceStack(function.get(), physical.get());
    static const GUID kClass = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    UNICODE_STRING link{};
    // The interface belongs to the lower device, so getting the function device back from the open
    // shows that the stack was followed to its top.
    ASSERT_EQ(IoRegisterDeviceInterface(physical.get(), &kClass, nullptr, &link), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT opened = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&link, FILE_ALL_ACCESS, &file, &opened), STATUS_SUCCESS);
    EXPECT_EQ(opened, function.get());
    // The open returned a referenced file object, and this gives that reference back. The link's
    // buffer came from the registration and is freed separately.
    ObfDereferenceObject(file);
    RtlFreeUnicodeString(&link);
    IoDetachDevice(physical.get());
}

TEST_F(DeviceStackTest, DeletingADeviceStillInAStackIsReported)
{
    ScriptedDevice physical;
    // Held by pointer so that the device can be destroyed in the middle of the test, while it is
    // still attached.
    auto function = std::make_unique<ScriptedDevice>();
    IoAttachDeviceToDeviceStack(function->get(), physical.get());
    // Kept for its address alone, to compare with the finding's text; it must not be dereferenced
    // after the reset.
    PDEVICE_OBJECT device = function->get();
    function.reset();
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::DeviceDeletedWhileStacked);
    EXPECT_EQ(findings[0].object, "device " + standin::DescribeAddress(device));
    EXPECT_EQ(physical.get()->AttachedDevice, nullptr) << "the stack no longer names it";
    // The deletion already took the device out of the stack, so this detach finds nothing above
    // the physical device and is reported in its turn.
    IoDetachDevice(physical.get());
    findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::DetachWithNothingAttached);
}

}  // namespace
}  // namespace bulkscsi::test
