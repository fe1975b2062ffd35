// A stand-in for the companion USB bulk driver that answers as the test says: a driver object
// with one device, reached through the kernel model's IRPs exactly as the real companion is.
// It records every request as it arrived, for the test to read afterwards.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/host_driver.h"
#include "contract/bulk_interface.h"

namespace bulkscsi::test {

// Carries out one command on the record in place: its Status and the data at DataBuffer.
using CommandRun = std::function<void(USB_COMMAND_BLOCK &)>;

// Ready-made runs. Data goes to DataBuffer, never more than DataLength bytes.
CommandRun WriteStatus(ULONG status);
CommandRun WriteData(std::vector<UCHAR> data, ULONG status = CMD_STATUS_SUCCESS);

// Where a record's DataBuffer points: a 32-bit system-space address.
void *DataAddress(const USB_COMMAND_BLOCK &record);

enum class Finish {
    AtOnce,   // completed inside the dispatch routine
    Held,     // STATUS_PENDING; completed by ReleaseHeld, or when the double is destroyed
    Delayed,  // STATUS_PENDING; completed from another thread after the delay
};

// How the request that carries a command ends.
struct Completion {
    Finish finish = Finish::AtOnce;
    std::chrono::milliseconds delay{0};
    NTSTATUS status = STATUS_SUCCESS;  // the request's IoStatus.Status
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

class CompanionDouble {
public:
    enum class Interface { Enabled, None };

    // Creates the device and, unless told not to, registers and enables its interface of
    // GUID_CLASS_I82930_BULK. The probe succeeds, the count reads 1, commands are completed
    // at once without a change to the record, until the test says otherwise.
    explicit CompanionDouble(Interface registration = Interface::Enabled);
    ~CompanionDouble();
    CompanionDouble(const CompanionDouble &) = delete;
    CompanionDouble &operator=(const CompanionDouble &) = delete;

    PDEVICE_OBJECT Device() const { return device_; }
    const std::u16string &SymbolicLink() const { return symbolicLink_; }
    void RefuseOpens(NTSTATUS status);

    void AnswerProbe(NTSTATUS status);
    void AnswerLunCount(UCHAR count, UCHAR secondByte = 0, NTSTATUS status = STATUS_SUCCESS);
    void LeaveLunCountUnwritten(NTSTATUS status);
    // Runs every following command with this routine when its request completes.
    void AnswerCommands(CommandRun run);
    void CompleteCommands(Completion completion);

    // Waits (for at most a few seconds) until this many requests are held; false if not.
    bool WaitForHeld(std::size_t count);
    // Runs and completes the held requests, from the calling thread.
    void ReleaseHeld();

    std::vector<ReceivedRequest> Requests() const;

private:
    struct Pending {
        PIRP irp;
        PUSB_COMMAND_BLOCK record;
        CommandRun run;
        NTSTATUS status;
    };

    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS Receive(PIRP irp);
    NTSTATUS ReceiveCommand(PIRP irp, PUSB_COMMAND_BLOCK record);
    NTSTATUS ReceiveLunCount(PIRP irp, PUCHAR count);
    static NTSTATUS Complete(PIRP irp, NTSTATUS status);
    static void RunAndComplete(const Pending &pending);

    standin::HostDriver driver_;
    PDEVICE_OBJECT device_ = nullptr;
    std::u16string symbolicLink_;

    mutable std::mutex mutex_;
    std::condition_variable heldChanged_;
    NTSTATUS probeStatus_ = STATUS_SUCCESS;
    std::optional<std::array<UCHAR, 2>> lunCount_ = std::array<UCHAR, 2>{1, 0};
    NTSTATUS lunCountStatus_ = STATUS_SUCCESS;
    CommandRun run_;
    Completion completion_;
    std::vector<ReceivedRequest> requests_;
    std::vector<Pending> held_;
    std::vector<std::thread> delayed_;
};

}  // namespace bulkscsi::test
