// What the parts of the kernel model tell each other, and what the session asks of each part
// when it starts and ends. Not for tests or the driver: they use model.h and session.h.
// Runs on: the session's start and end on the driving thread; the rest on whichever thread or
// fiber the platform routine that asks runs on, at its IRQL.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/fiber.h"

#include "platform/runtime/verifier_rules.h"
#include "platform/kernel/model.h"
#include "platform/kernel/session.h"

namespace standin::detail {

// At a session's end every part reports what is still held as a verifier finding and lets
// it go; at a session's start it only lets it go.
enum class Leftovers { Report, Discard };

// Reports one finding per object left, under the rule, when the session asks for reports.
void ReportLeftovers(Leftovers leftovers, Rule rule,
                     const std::vector<std::string> &objects);

void EndPool(Leftovers leftovers);

void ResetEvents();
void ResetWaitClock();

// Who runs the work items, as the session's timing says.
enum class WorkMode {
    Threads,  // real time: system worker threads run queued items at PASSIVE_LEVEL
    Manual,   // hand-driven: items wait until the test runs them (RunWorkItems, RunNextWorkItem)
    Fibers,   // virtual time: worker fibers inside the thread that runs them (RunWorkerFibers),
              // for a world with one thread: an item runs until it finishes or waits, and a
              // wait goes on once its event is signalled or its time-out has passed on the wait
              // clock (UseWaitClock), which timed waits there need; a wait of that thread
              // outside them runs them meanwhile
};
WorkMode WorkModeOf(Timing timing);

void StartWorkQueue(WorkMode mode);
void StopWorkQueue(Leftovers leftovers);

// WorkMode::Fibers: the system worker threads as fibers, each serving the queue. Stopping lets
// every fiber that can go on run first; a fiber still waiting then is dropped without
// unwinding its stack.
void StartWorkerFibers(int count, const std::function<void()> &serve);
void StopWorkerFibers();
// On a worker fiber: hands the thread back until WakeWorker names this fiber.
void SleepWorker();
// The worker fiber goes on at the next RunWorkerFibers; safe from any thread, and more than once.
void WakeWorker(Fiber *worker);
// True on the thread that runs the worker fibers, outside every fiber: only it can let them go
// on, so a wait of its own runs them meanwhile.
bool RunsWorkerFibers();
// A worker fiber is waiting for its next turn.
bool WorkerFiberReady();
// Waits of worker fibers that will never be resumed leave the dispatcher.
void ForgetFiberWaits();

void EndIrps(Leftovers leftovers);

// What a new request is: the I/O manager's builders and the plug-and-play manager's requests
// share one way of making it.
struct RequestShape {
    PDEVICE_OBJECT target = nullptr;  // the top of the stack it is sent to
    UCHAR majorFunction = 0;
    UCHAR minorFunction = 0;
    ULONG ioControlCode = 0;
    NTSTATUS initialStatus = STATUS_SUCCESS;
    PKEVENT event = nullptr;
    PIO_STATUS_BLOCK ioStatus = nullptr;
};
// NULL when a build failure was asked for or there is no target.
PIRP BuildRequest(const RequestShape &shape);
// Builds a request for that device (no further down its stack), sends it at PASSIVE_LEVEL and
// waits for it, as the managers' own system threads do; its final status.
NTSTATUS SendAndWait(PDEVICE_OBJECT target, UCHAR majorFunction, UCHAR minorFunction,
                     NTSTATUS initialStatus);
// Reports a request for a device whose driver is gone. With a watcher over the driver
// routines it then faults as the platform did, reading the freed driver object's dispatch
// table, and does not return.
void ReportCallIntoUnloadedDriver(PDEVICE_OBJECT device, UCHAR majorFunction);

// Plug-and-play notifications: what the plug-and-play manager tells the drivers registered for
// the device stack's target-device changes (the devices of the stack as they were before the
// request). A vetoed query-remove (a callback's failure status) is that status; the others are
// STATUS_SUCCESS.
NTSTATUS NotifyTargetDeviceChange(const std::vector<PDEVICE_OBJECT> &stack, const GUID &event);
// A surprise removal has told the stack's drivers that the removal is complete: the removal
// that follows does not tell them again. Take answers whether one was noted, and forgets it.
// An interface of the class was enabled (arrived) or disabled: every driver registered for the
// class is told, on the calling thread.
void NotifyInterfaceChange(const GUID &interfaceClass, const std::u16string &symbolicLink,
                           bool arrived);
void NoteSurpriseRemoval(PDEVICE_OBJECT physicalDevice);
bool TakeSurpriseRemoval(PDEVICE_OBJECT physicalDevice);
void ResetNotifications();
void EndFileObjects(Leftovers leftovers);
void ResetInterfaceControls();
void ResetIoWorkItems();
void ResetServices();
void ResetDebugOutput();

// Devices, their stacks and their interfaces. A device deleted while a file object still
// holds it is delete-pending: gone from its driver's list, its memory kept until the last
// release, and requests still reach its driver while that is loaded.
bool IsDevice(PDEVICE_OBJECT device);
bool IsDeletePending(PDEVICE_OBJECT device);
// The device (deleted or not) belongs to a driver that has been unloaded.
bool IsDriverUnloaded(PDEVICE_OBJECT device);
// A plug-and-play driver with an unload routine and no device left is unloaded: its
// DriverUnload runs, and its devices kept for file objects lead to a driver that is gone.
void UnloadIfDeviceless(PDRIVER_OBJECT driver);
// A file object's hold on its device; false when the device is gone or going.
bool ReferenceDevice(PDEVICE_OBJECT device);
void DereferenceDevice(PDEVICE_OBJECT device);
// The device at the top of the stack the device belongs to: where requests for it go.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);
// The device and those attached above it, from the bottom up.
std::vector<PDEVICE_OBJECT> StackOf(PDEVICE_OBJECT device);
PDRIVER_DISPATCH DispatchRoutine(PDEVICE_OBJECT device, UCHAR majorFunction);
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp);
// What a host driver answers an open or a close with until it names its own routine.
NTSTATUS NTAPI AcceptFileRequest(PDEVICE_OBJECT device, PIRP irp);
void ForgetDeviceInterfaces(PDEVICE_OBJECT device);
// The symbolic link names of the class's enabled interfaces, in the order of registration.
std::vector<std::u16string> EnabledInterfaces(const GUID &guid);

struct OpenTarget {
    NTSTATUS status;
    PDEVICE_OBJECT device;
};
// Finds the enabled interface of that name and asks it whether it takes an open with that
// access; every attempt goes into the open log.
OpenTarget OpenInterface(const std::u16string &name, ACCESS_MASK desiredAccess);

// A pool copy of the text with a NUL after it, as the kernel hands strings to drivers;
// NULL when pool has none.
PWSTR CopyToPool(const std::u16string &text, ULONG tag);

std::u16string TextOf(const UNICODE_STRING &string);
std::string NarrowText(const std::u16string &text);

}  // namespace standin::detail
