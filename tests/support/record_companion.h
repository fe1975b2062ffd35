// The record-level companion: a stand-in for the companion USB bulk driver and the USB stick
// behind it, answering the adapter's records itself: a driver object with one device, reached only
// through the kernel model's I/O requests, exactly as the real companion is. It registers and
// enables an interface of class GUID_CLASS_I82930_BULK, answers the probe and the logical-unit
// count, and carries out each command record against its logical units, completing at once or
// later through its completion scheduler. A request script, when it has one, may step into every
// answer (see CompanionDouble, the tests' way to reach it).
//
// Runs on: made and destroyed on the test's thread; its dispatch routine on the sender's thread
// (the caller of IoCallDriver), at PASSIVE_LEVEL; a request completed later on the thread its
// completion scheduler runs it on (docs/time.md).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/completion_scheduler.h"
#include "tests/support/request_script.h"
#include "devices/emulated/request_trace.h"
#include "devices/emulated/usb_disk.h"
#include "contract/bulk_interface.h"
#include "platform/kernel/host_driver.h"

namespace bulkscsi::test {

// A bulk-only device addresses logical units 0 to 15.
inline constexpr std::size_t kMaxUnits = 16;

enum class InterfaceRegistration {
    Enabled,  // an enabled interface of the companion's class, as the real companion has
    None,     // a device nobody can find
};

struct CompanionSettings {
    // The probe's status: 0 or more accepts the device.
    NTSTATUS probeStatus = STATUS_SUCCESS;
    InterfaceRegistration interface = InterfaceRegistration::Enabled;
    // Steps into every answer when given; it must outlive the companion.
    RequestScript *script = nullptr;
};

class RecordCompanion {
public:
    // Called once for each request answered, on the thread that completes it, just before the
    // completion; it must be safe to call from any thread.
    using Observer = std::function<void(const device::RequestTrace &)>;

    // Creates the device and enables its interface. Throws std::invalid_argument for more than
    // kMaxUnits units and std::runtime_error when the kernel model refuses a step.
    RecordCompanion(std::vector<std::unique_ptr<device::UsbDisk>> units,
                      standin::CompletionScheduler &scheduler, CompanionSettings settings = {});
    // Disables the interface and deletes the device. Requests held by StopAnswering are
    // completed here with STATUS_DEVICE_NOT_CONNECTED (a command also with a hardware error in
    // its Status), so that no sender waits for ever. Completions still with the scheduler do
    // not need the companion and may run afterwards.
    ~RecordCompanion();
    RecordCompanion(const RecordCompanion &) = delete;
    RecordCompanion &operator=(const RecordCompanion &) = delete;

    PDEVICE_OBJECT Device() const { return device_; }
    // The symbolic link name the kernel gave the interface; empty without one.
    const std::u16string &InterfaceName() const { return interfaceName_; }
    std::size_t UnitCount() const { return units_.size(); }
    // Throws std::out_of_range for a unit that does not exist.
    device::UsbDisk &Unit(std::size_t lun) const;
    // The scheduler's clock: the time to pass to UsbDisk::Load. To act at a later time,
    // schedule the action on the same scheduler.
    device::Time Now() const { return scheduler_.Now(); }

    void SetObserver(Observer observer);
    void SetProbeStatus(NTSTATUS status);
    // From now on every request is marked pending and never completed: a device that hangs.
    void StopAnswering();
    // Makes every unit's writes durable (the simulator's Ctrl-C path); throws StoreError.
    void Flush();

private:
    static NTSTATUS NTAPI DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS Dispatch(PIRP irp);
    bool Hold(PIRP irp);
    ScriptedAnswer AnswerTo(const Request &request) const;
    Answer DeviceAnswer(const Request &request) const;
    NTSTATUS Complete(PIRP irp, Answer answer, standin::CompletionScheduler &completer);
    Answer Probe() const;
    Answer LunCount(PUCHAR count) const;
    Answer SendCommand(PUSB_COMMAND_BLOCK command) const;
    void ReleaseHeld();
    void SetInterfaceState(BOOLEAN enable);

    standin::HostDriver driver_;
    std::vector<std::unique_ptr<device::UsbDisk>> units_;
    standin::CompletionScheduler &scheduler_;
    std::atomic<NTSTATUS> probeStatus_;
    RequestScript *script_;
    PDEVICE_OBJECT device_ = nullptr;
    std::u16string interfaceName_;

    std::mutex mutex_;
    Observer observer_;
    bool stopped_ = false;
    std::vector<PIRP> held_;
};

}  // namespace bulkscsi::test
