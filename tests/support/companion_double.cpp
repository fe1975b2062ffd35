/*
 * Answers bulk requests from emulated disks unless a test has scripted something else, and logs
 * each request it receives. AnswerTo first obtains an answer, from a script or from the device,
 * then applies the status and the way of finishing set for that control code. Scripts, completions
 * and the log are shared between the test's thread and the threads that send requests, so mutex_
 * guards them. The lock is not recursive and is let go before a scripted run, the device or the
 * release of held requests, since these may lead back into this code.
 */
#include "tests/support/companion_double.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tests/support/record_transport.h"
#include "platform/kernel/model.h"

namespace bulkscsi::test {
namespace {

// How long a test waits for requests to be held before it gives up.
constexpr std::chrono::seconds kHeldWait{10};

}  // namespace

CommandRun WriteStatus(ULONG status)
{
    return [status](USB_COMMAND_BLOCK &record) { record.Status = status; };
}

// The lambda owns its copy of the data, so one run can answer many commands. At most DataLength
// bytes are copied: 36 bytes scripted for an 18-byte transfer write 18. DataLength itself stays as
// it was, so a shorter answer is not marked in the record.
CommandRun WriteData(std::vector<UCHAR> data, ULONG status)
{
    return [data = std::move(data), status](USB_COMMAND_BLOCK &record) {
        std::size_t bytes = std::min<std::size_t>(data.size(), record.DataLength);
        if (bytes != 0 && record.DataBuffer != 0) {
            std::memcpy(DataAddress(record), data.data(), bytes);
        }
        record.Status = status;
    };
}

// The request still succeeds, as Command returns STATUS_SUCCESS after the run; the record just
// keeps what the sender put there.
CommandRun LeaveRecord()
{
    return [](USB_COMMAND_BLOCK &) {};
}

void *DataAddress(const USB_COMMAND_BLOCK &record)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(record.DataBuffer));
}

// MakeUnits fills media_ while companion_ is being initialised, so media_ must be declared before
// companion_.
CompanionDouble::CompanionDouble(std::vector<device::DiskSettings> units,
                                     InterfaceRegistration registration)
    : companion_(MakeUnits(std::move(units)), atOnce_,
                 CompanionSettings{.interface = registration, .script = this})
{
    held_.Hold();
}

// Nothing is kept back any more, so that a request that completing another one brings is
// answered at once; then what is held and delayed completes.
CompanionDouble::~CompanionDouble()
{
    {
        // The lock covers just the clearing. Completing a held request can bring a new one, which
        // takes mutex_ in AnswerTo and would deadlock if it were still locked.
        std::lock_guard<std::mutex> lock(mutex_);
        completions_.clear();
    }
    held_.ReleaseHeld();
    // Ended in the body, while companion_ and the other members still exist for the completions it
    // has left.
    later_.reset();
}

std::vector<std::unique_ptr<device::UsbDisk>> CompanionDouble::MakeUnits(std::vector<device::DiskSettings> units)
{
    std::vector<std::unique_ptr<device::UsbDisk>> made;
    for (device::DiskSettings &settings : units) {
        // The capacity is read before settings is moved from below. 1024 blocks of 512 bytes give
        // a store of 524288 bytes.
        auto medium =
            std::make_unique<device::MemoryStore>(settings.capacityBlocks * BlockSizeOf(settings.kind));
        // A borrowed pointer, in unit order; the disk owns the medium from the next line on.
        media_.push_back(medium.get());
        made.push_back(std::make_unique<device::UsbDisk>(std::move(settings), std::move(medium)));
    }
    return made;
}

device::MemoryStore &CompanionDouble::Medium(std::size_t lun) const
{
    Unit(lun);  // throws for a unit that does not exist
    return *media_[lun];
}

void CompanionDouble::RefuseOpens(NTSTATUS status)
{
    standin::RefuseInterfaceOpens(InterfaceName(), status);
}

void CompanionDouble::AnswerProbe(NTSTATUS status) { companion_.SetProbeStatus(status); }

// Count writes the two bytes and AnswerTo then sets the status, so a failing status still leaves
// the bytes in the caller's buffer. A later CompleteRequests for this code replaces the whole
// completion, status included.
void CompanionDouble::AnswerLunCount(UCHAR count, UCHAR secondByte, NTSTATUS status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = CountAnswer{std::array<UCHAR, 2>{count, secondByte}};
    completions_[IOCTL_BULK_GET_LUN_COUNT].status = status;
}

void CompanionDouble::LeaveLunCountUnwritten(NTSTATUS status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Set but without bytes, which differs from an unset count_: that would let the device answer.
    count_ = CountAnswer{std::nullopt};
    completions_[IOCTL_BULK_GET_LUN_COUNT].status = status;
}

// Statuses queue up behind those already waiting, and each serves one command. After two are
// queued, the third command with this operation code goes to the run, if one is set, or to the
// device.
void CompanionDouble::AnswerNext(UCHAR operationCode, std::vector<UCHAR> deviceStatuses)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto &next = nextStatuses_[operationCode];
    next.insert(next.end(), deviceStatuses.begin(), deviceStatuses.end());
}

void CompanionDouble::AnswerCommands(CommandRun run)
{
    std::lock_guard<std::mutex> lock(mutex_);
    run_ = std::move(run);
}

void CompanionDouble::CompleteRequests(ULONG ioControlCode, Completion completion)
{
    std::lock_guard<std::mutex> lock(mutex_);
    completions_[ioControlCode] = completion;
    // Created under the same lock that stores the completion, so a request that finds Delayed also
    // finds its scheduler.
    if (completion.finish == Finish::Delayed && !later_) {
        later_ = std::make_unique<standin::RealTimeScheduler>();
    }
}

// Waits without mutex_, which arriving requests need before they can be held.
bool CompanionDouble::WaitForHeld(std::size_t count) { return held_.WaitForHeld(count, kHeldWait); }

void CompanionDouble::ReleaseHeld() { held_.ReleaseHeld(); }

std::vector<ReceivedRequest> CompanionDouble::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void CompanionDouble::Received(PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    PVOID argument = location->Parameters.Others.Argument1;
    ReceivedRequest received{location->MajorFunction,
                             code,
                             argument,
                             location->Parameters.DeviceIoControl.InputBufferLength,
                             location->Parameters.DeviceIoControl.OutputBufferLength,
                             std::nullopt,
                             standin::ReferencedFileObjects(Device())};
    // Copies the record itself, so that what an answer writes into it later does not change the
    // log; argument still points to the live one.
    if (code == IOCTL_BULK_SEND_COMMAND && argument != nullptr) {
        received.command = *static_cast<PUSB_COMMAND_BLOCK>(argument);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(received);
}

ScriptedAnswer CompanionDouble::AnswerTo(const Request &request, const DeviceAnswer &device)
{
    Answer answer = request.ioControlCode == IOCTL_BULK_SEND_COMMAND    ? Command(request, device)
                    : request.ioControlCode == IOCTL_BULK_GET_LUN_COUNT ? Count(request, device)
                                                                        : device();
    // Taken only now, because Command and Count lock mutex_ themselves.
    std::lock_guard<std::mutex> lock(mutex_);
    Completion completion = completions_[request.ioControlCode];
    // Overrides the request's status alone; whatever the answer wrote to the record or buffer
    // stays.
    if (completion.status) {
        answer.status = answer.trace.result = *completion.status;
    }
    if (completion.finish == Finish::Delayed) {
        answer.trace.duration = completion.delay;
    }
    return {std::move(answer), CompleterFor(completion)};
}

// Call with mutex_ held, as it reads later_. The pointer is borrowed, and null means that no
// scheduler of this class is to complete the request.
standin::CompletionScheduler *CompanionDouble::CompleterFor(const Completion &completion)
{
    switch (completion.finish) {
    case Finish::Held: return &held_;
    case Finish::Delayed: return later_.get();
    case Finish::AtOnce: break;
    }
    return nullptr;
}

// A scripted answer runs outside the lock: a run may take its time, as a device does.
Answer CompanionDouble::Command(const Request &request, const DeviceAnswer &device)
{
    auto *record = static_cast<PUSB_COMMAND_BLOCK>(request.argument);
    if (record == nullptr) {
        return device();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<UCHAR> scripted;
    if (auto next = nextStatuses_.find(record->Cdb[0]);
        next != nextStatuses_.end() && !next->second.empty()) {
        // Taken and removed under one lock, so two commands at once cannot get the same status.
        scripted = next->second.front();
        next->second.pop_front();
    }
    // A copy, so AnswerCommands may replace run_ while this one executes unlocked.
    CommandRun run = run_;
    lock.unlock();

    if (!scripted && !run) {
        return device();
    }
    // A queued status wins over the run, which is then not called for this command.
    if (scripted) {
        WriteDeviceStatus(*record, *scripted);
    } else {
        run(*record);
    }
    device::RequestTrace trace;
    trace.ioControlCode = request.ioControlCode;
    // The request succeeds even when the record carries a device error; the two are reported
    // separately.
    trace.result = STATUS_SUCCESS;
    return {STATUS_SUCCESS, trace};
}

Answer CompanionDouble::Count(const Request &request, const DeviceAnswer &device)
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<CountAnswer> count = count_;
    lock.unlock();
    if (!count) {
        return device();
    }
    auto *buffer = static_cast<PUCHAR>(request.argument);
    if (count->bytes && buffer != nullptr) {
        std::copy(count->bytes->begin(), count->bytes->end(), buffer);
    }
    device::RequestTrace trace;
    trace.ioControlCode = request.ioControlCode;
    // Shows the scripted count even if a null buffer kept it from being written, and 0 when the
    // count is left unwritten.
    trace.lunCount = count->bytes ? (*count->bytes)[0] : 0;
    trace.result = STATUS_SUCCESS;
    return {STATUS_SUCCESS, trace};
}

}  // namespace bulkscsi::test
