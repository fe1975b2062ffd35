// The host-side controls of the kernel model: what tests and the emulated world use to watch
// the model, to make its routines fail, and to drive its worker threads by hand. The driver
// never sees these; it reaches the model only through the platform routines of kernel.h.
// Runs on: the test's thread or the world's driving thread, at PASSIVE_LEVEL (RunNextWorkItem and
// RunWorkItems run the items there); the counts and logs may be read from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/completion_scheduler.h"
#include "standin/kernel.h"

namespace standin {

// --- Pool ---------------------------------------------------------------------------------

// A pool tag from its four characters in memory order: PoolTag("Wdm ") == 0x206D6457.
constexpr ULONG PoolTag(const char (&text)[5])
{
    return static_cast<ULONG>(static_cast<unsigned char>(text[0])) |
           static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24;
}

// The tags of the blocks the kernel itself hands to drivers.
inline constexpr ULONG kInterfaceListTag = PoolTag("IoIL");
inline constexpr ULONG kSymbolicLinkTag = PoolTag("IoSL");
inline constexpr ULONG kIoWorkItemTag = PoolTag("IoWI");

// "'Wdm '", with any unprintable byte as \xNN.
std::string PoolTagText(ULONG tag);

// Every byte of a block ExAllocatePoolWithTag hands out; freed blocks hold kFreedMemoryByte.
inline constexpr unsigned char kFreshPoolByte = 0xCD;

struct PoolUsage {
    std::size_t blocks = 0;
    std::size_t bytes = 0;
    bool operator==(const PoolUsage &) const = default;
};

struct PoolBlock {
    ULONG tag;
    std::size_t bytes;
    POOL_TYPE type;
};

PoolUsage OutstandingPool(ULONG tag);
// The block that starts at this address, if pool handed it out and it is not yet freed.
std::optional<PoolBlock> FindPoolBlock(const void *address);

// Failure injection. Every call of ExAllocatePoolWithTag counts: 1 fails the next one.
void FailNthAllocation(unsigned n);
void FailAllocationsOfSize(std::size_t bytes);
// Every allocation with this pool tag fails: how a test that sees a driver only from outside
// takes away its pool.
void FailAllocationsTagged(ULONG tag);

// --- Events -------------------------------------------------------------------------------

// KeWaitForSingleObject calls since the session began, whether they blocked or not.
std::size_t WaitsBegun();
// How often the calling thread has found an event signalled (a wait satisfied, or a read of its
// state): whether it can have learned of a request's end since a moment it noted.
std::size_t SignalsSeenOnThisThread();
// Waits under way whose event is not signalled and whose time-out has not passed: how a test
// tells that a thread it started can go no further until something else happens.
std::size_t BlockedWaits();
// Time-outs of waits run on this clock instead of the real one, until the session ends or it is
// given back (nullptr): a hand-driven world moves them with its own time. A positive (absolute)
// time-out then counts from the clock's start.
void UseWaitClock(CompletionScheduler *clock);

// --- Work items ---------------------------------------------------------------------------

struct QueuedWorkItem {
    PWORK_QUEUE_ITEM item;
    WORK_QUEUE_TYPE queue;
};

// In a hand-driven session (Timing::HandDriven): the items waiting, oldest first, and running
// them on this thread.
std::vector<QueuedWorkItem> QueuedWorkItems();
bool RunNextWorkItem();
// Runs items until none is queued, those queued meanwhile included; returns how many ran.
std::size_t RunWorkItems();
// In real time (Timing::RealTime): returns once no item is queued or running.
void WaitUntilWorkIdle();
// In virtual time (Timing::Virtual): runs each worker fiber that can go on (an item queued for
// an idle worker, a wait whose event was signalled or whose time-out passed), in the order they
// became able to, until every one has finished its item or waits; true when any ran.
bool RunWorkerFibers();
// True inside a worker fiber: a request sent from there may be completed later, once the
// fiber waits, instead of at once.
bool OnWorkerFiber();

// --- I/O requests -------------------------------------------------------------------------

// The next IoBuildDeviceIoControlRequest returns NULL.
void FailNextIrpBuild();
// Requests built and not yet completed.
std::size_t OutstandingIrps();

// --- Debug output -------------------------------------------------------------------------

// The lines drivers wrote with DbgPrint in this session, oldest first, without their line ends.
std::vector<std::string> DebugOutput();

// --- Device interfaces and opens ----------------------------------------------------------

// The next IoGetDeviceInterfaces returns this status and a NULL list.
void FailNextDeviceInterfaceList(NTSTATUS status);

// What the device driver behind an interface allows, until the session ends: every open
// refused with a status, or only opens whose desired access lies within a mask.
void RefuseInterfaceOpens(std::u16string_view symbolicLink, NTSTATUS status);
void LimitInterfaceAccess(std::u16string_view symbolicLink, ACCESS_MASK allowed);

struct InterfaceOpen {
    std::u16string symbolicLink;
    ACCESS_MASK desiredAccess;
    NTSTATUS status;
};
// Every IoGetDeviceObjectPointer of the session, in order.
std::vector<InterfaceOpen> InterfaceOpens();

// File objects on the device that still hold a reference.
std::size_t ReferencedFileObjects(PDEVICE_OBJECT device);

// --- Plug and play and power --------------------------------------------------------------

// What the plug-and-play manager does for a device a bus reports: the function driver's
// AddDevice routine (STATUS_NOT_SUPPORTED when it names none), then requests sent to the top of
// the device's stack and waited for. Each returns the request's final status.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
NTSTATUS SendPnpRequest(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction);
NTSTATUS SendPowerRequest(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction);
// Runs once, on the registering driver's thread, when the next registration for target-device
// changes is asked for, before it is recorded: how a test puts a removal in the moment after a
// driver opened a device and before it watches it. Until the session ends.
void BeforeNextTargetDeviceRegistration(std::function<void()> step);

// --- Driver services ----------------------------------------------------------------------

// A driver installed as a service, which ZwLoadDriver loads by its name (the last element of
// the service's registry path, in any case): the entry routine is called with the driver
// object when the service is first loaded; a load while it is loaded answers
// STATUS_IMAGE_ALREADY_LOADED, and a failed entry leaves it not loaded, as the platform unloads
// a driver whose entry fails. A service not installed answers STATUS_OBJECT_NAME_NOT_FOUND.
// Until the session ends.
void InstallService(std::u16string_view name, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT driver);

struct ServiceState {
    bool loaded = false;
    std::size_t loadsAsked = 0;  // ZwLoadDriver calls that named it
    NTSTATUS lastEntryStatus = STATUS_SUCCESS;  // of its entry routine's last call
};
// What became of an installed service; nullopt when it is not installed.
std::optional<ServiceState> Service(std::u16string_view name);

}  // namespace standin
