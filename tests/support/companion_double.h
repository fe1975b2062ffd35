// The record-level companion double, as tests, benchmarks and the fuzzer meet it: a scripting
// double around RecordCompanion, the one device model. By default it is that device, with in-memory
// units, answering every request at once; the test scripts the bus before or while the driver
// runs (hold, delay or fail a request, answer the next commands of an operation code with a
// device status, write a wrong count, carry commands in the device's place), then reads what
// the driver did: every request as it arrived, and the units' media. Device behaviour itself
// (media, faults, the command set) belongs to UsbDisk, reached through Unit().
//
// Runs on: the script's set-up and reads on the test's thread; its steps inside the companion's
// dispatch routine, on the sender's thread (the adapter's work item: a system worker thread, a
// worker fiber or the test's thread), at PASSIVE_LEVEL; completions as record_companion.h says.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/emulated/completion_gate.h"
#include "tests/support/record_companion.h"
#include "platform/runtime/inline_scheduler.h"
#include "platform/runtime/real_time_scheduler.h"
#include "tests/support/request_script.h"
#include "contract/bulk_interface.h"

namespace bulkscsi::test {

// Carries out one command on the record in place of the device: its Status and the data at
// DataBuffer.
using CommandRun = std::function<void(USB_COMMAND_BLOCK &)>;

// Ready-made runs. Data goes to DataBuffer, never more than DataLength bytes.
CommandRun WriteStatus(ULONG status);
CommandRun WriteData(std::vector<UCHAR> data, ULONG status = CMD_STATUS_SUCCESS);
// Completes the command without touching the record.
CommandRun LeaveRecord();

// Where a record's DataBuffer points: a 32-bit system-space address.
void *DataAddress(const USB_COMMAND_BLOCK &record);

enum class Finish {
    AtOnce,   // completed inside the dispatch routine
    Held,     // STATUS_PENDING; completed by ReleaseHeld, or when the double is destroyed
    Delayed,  // STATUS_PENDING; completed from another thread after the delay
};

// How the requests of one control code end.
struct Completion {
    Finish finish = Finish::AtOnce;
    std::chrono::milliseconds delay{0};
    // The request's IoStatus.Status in place of the device's.
    std::optional<NTSTATUS> status = std::nullopt;
};

// One request as the companion saw it when its dispatch routine was called.
struct ReceivedRequest {
    UCHAR majorFunction;
    ULONG ioControlCode;
    PVOID argument1;
    ULONG inputBufferLength;
    ULONG outputBufferLength;  // shares its place with Argument1, as on the platform
    std::optional<USB_COMMAND_BLOCK> command;  // a copy of the record, for command requests
    std::size_t referencedFileObjects;         // file objects still open on the device
};

class CompanionDouble final : private RequestScript {
public:
    // One unit of the default disk, unless given others; each gets an in-memory medium of its
    // capacity. Throws what RecordCompanion and UsbDisk throw for units they cannot have.
    explicit CompanionDouble(std::vector<device::DiskSettings> units = {device::DiskSettings{}},
                               InterfaceRegistration registration = InterfaceRegistration::Enabled);
    explicit CompanionDouble(InterfaceRegistration registration)
        : CompanionDouble({device::DiskSettings{}}, registration)
    {
    }
    // Completes whatever it still holds or delays, so that no sender waits for ever.
    ~CompanionDouble() override;
    CompanionDouble(const CompanionDouble &) = delete;
    CompanionDouble &operator=(const CompanionDouble &) = delete;

    PDEVICE_OBJECT Device() const { return companion_.Device(); }
    const std::u16string &InterfaceName() const { return companion_.InterfaceName(); }
    device::UsbDisk &Unit(std::size_t lun) const { return companion_.Unit(lun); }
    // A unit's medium, to fill or read while no command runs.
    device::MemoryStore &Medium(std::size_t lun) const;
    // Every open of the interface fails with this status, until the kernel session ends.
    void RefuseOpens(NTSTATUS status);

    // The probe's status.
    void AnswerProbe(NTSTATUS status);
    // The count's two bytes and the request's status, in place of the device's count.
    void AnswerLunCount(UCHAR count, UCHAR secondByte = 0, NTSTATUS status = STATUS_SUCCESS);
    void LeaveLunCountUnwritten(NTSTATUS status);
    // The next commands with this operation code answer these device status codes, in turn,
    // without reaching the device; then the device answers again.
    void AnswerNext(UCHAR operationCode, std::vector<UCHAR> deviceStatuses);
    // Every following command is carried by this routine in place of the device; an empty
    // routine gives the commands back to the device.
    void AnswerCommands(CommandRun run);
    // How the following requests of this control code end.
    void CompleteRequests(ULONG ioControlCode, Completion completion);

    // Waits (for at most a few seconds) until this many requests are held; false if not.
    bool WaitForHeld(std::size_t count);
    // Completes the held requests, from the calling thread.
    void ReleaseHeld();

    std::vector<ReceivedRequest> Requests() const;

private:
    // The logical-unit count in place of the device's: both bytes, or none written.
    struct CountAnswer {
        std::optional<std::array<UCHAR, 2>> bytes;
    };

    void Received(PIRP irp) override;
    ScriptedAnswer AnswerTo(const Request &request, const DeviceAnswer &device) override;
    Answer Command(const Request &request, const DeviceAnswer &device);
    Answer Count(const Request &request, const DeviceAnswer &device);
    standin::CompletionScheduler *CompleterFor(const Completion &completion);
    std::vector<std::unique_ptr<device::UsbDisk>> MakeUnits(std::vector<device::DiskSettings> units);

    standin::InlineScheduler atOnce_;
    device::CompletionGate held_{atOnce_};
    std::unique_ptr<standin::RealTimeScheduler> later_;  // made for the first delayed request

    mutable std::mutex mutex_;
    std::vector<device::MemoryStore *> media_;  // owned by the units
    std::map<ULONG, Completion> completions_;
    std::optional<CountAnswer> count_;
    std::map<UCHAR, std::deque<UCHAR>> nextStatuses_;
    CommandRun run_;
    std::vector<ReceivedRequest> requests_;

    RecordCompanion companion_;  // last: it calls the script until it is gone
};

}  // namespace bulkscsi::test
