// The host model of the SCSI port driver. It runs a miniport the way the real port driver does:
// every miniport routine one at a time at raised IRQL, one request handed over at a time and the
// next only after NextRequest and after the routine that asked has returned, one timer per
// adapter, a clock that tests drive by hand or that runs in real time. Like a driver verifier it
// checks the miniport's side of the contract and reports each broken rule.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/host/system_memory.h"
#include "standin/scsiport.h"

namespace standin {

enum class ClockMode {
    Manual,    // time moves only when a test advances it; timers run on the advancing thread
    RealTime,  // a timer thread runs what is due, with microsecond resolution
};

// One ScsiPortNotification call, as the miniport made it.
struct Notification {
    SCSI_NOTIFICATION_TYPE type;
    PSCSI_REQUEST_BLOCK srb = nullptr;  // RequestComplete
    PHW_TIMER timer = nullptr;          // RequestTimerCall
    ULONG microseconds = 0;             // RequestTimerCall
    uint64_t at = 0;                    // clock time of the call, microseconds
};

// One register-buffer copy the miniport asked for.
struct RegisterCopy {
    bool toBuffer;  // ScsiPortReadRegisterBufferUchar: register (bounce) to buffer (request)
    PUCHAR registerAddress;
    PUCHAR buffer;
    ULONG count;
};

struct LogicalUnit {
    UCHAR pathId = 0;
    UCHAR targetId = 0;
    UCHAR lun = 0;
    std::vector<UCHAR> inquiry;  // the standard INQUIRY data the unit returned
};

using SrbDone = std::function<void(PSCSI_REQUEST_BLOCK)>;

class PortDriver;

// One adapter: a device extension and the miniport routines that serve it.
class PortAdapter {
public:
    PortAdapter(PortDriver &port, const HW_INITIALIZATION_DATA &hw);
    ~PortAdapter();
    PortAdapter(const PortAdapter &) = delete;
    PortAdapter &operator=(const PortAdapter &) = delete;

    PVOID Extension() const { return extension_.data(); }
    template <typename T>
    T *ExtensionAs() const { return extension_.as<T>(); }
    PORT_CONFIGURATION_INFORMATION &Config() { return config_; }
    const HW_INITIALIZATION_DATA &Registration() const { return hw_; }

    // Direct calls of a miniport routine, serialised with all the others, for unit tests.
    // StartIo hands the SRB over whether or not the miniport asked for a next request.
    BOOLEAN StartIo(PSCSI_REQUEST_BLOCK srb);
    BOOLEAN ResetBus(ULONG pathId);
    BOOLEAN Initialize();
    ULONG FindAdapter(PBOOLEAN again);
    void CallTimer(PHW_TIMER routine);

    // The port driver's own request path: queued, handed over one at a time, completion
    // reported to done (on the thread that ran the completing routine, after it returned).
    // An SRB longer than MaximumTransferLength is refused here, as the real port driver does.
    void Submit(PSCSI_REQUEST_BLOCK srb, SrbDone done);
    // Waits until the SRB is completed: real time blocks; manual time drives the clock and the
    // idle hook until it is. Returns false when it is not completed within the limit (clock
    // time), or, in manual time, when nothing is left that could complete it.
    bool WaitFor(PSCSI_REQUEST_BLOCK srb, uint64_t limitMicroseconds = kDefaultWaitLimit);
    static constexpr uint64_t kDefaultWaitLimit = 60'000'000;

    // What the miniport did, in order.
    std::vector<Notification> Notifications() const;
    std::vector<Notification> NotificationsOf(SCSI_NOTIFICATION_TYPE type) const;
    // Filled only while the port driver records register copies (RecordRegisterCopies).
    std::vector<RegisterCopy> RegisterCopies() const;
    void ClearLog();
    // The log is on by default; long runs turn it off to keep memory flat.
    void SetLogging(bool on);
    bool TimerArmed() const;
    size_t ResetsOnTimeout() const;
    const std::vector<LogicalUnit> &Units() const { return units_; }

    // Entry points of ScsiPortNotification and the register accessors.
    void Notify(SCSI_NOTIFICATION_TYPE type, PSCSI_REQUEST_BLOCK srb, PHW_TIMER timer,
                ULONG microseconds);
    void RecordCopy(const RegisterCopy &copy);

private:
    friend class PortDriver;
    struct Pending {
        PSCSI_REQUEST_BLOCK srb;
        SrbDone done;
    };
    struct Outstanding {
        SrbDone done;
        bool queued;  // came through Submit, not a direct call: the port driver times it
        uint64_t lastReset;
        PVOID senseBuffer;  // kept back while the port driver does not pass sense buffers on
        UCHAR senseLength;
    };
    struct Completed {
        PSCSI_REQUEST_BLOCK srb;
        std::vector<UCHAR> snapshot;
    };

    template <typename Routine>
    auto RunRoutine(Routine routine, bool raised = true);
    void AfterRoutine();
    void Pump();
    void FireTimer(uint64_t now);
    void CheckTimeouts(uint64_t now);
    void SetDefaultConfig();
    void ScanBus();
    bool ProbeUnit(UCHAR pathId, UCHAR targetId, UCHAR lun);
    bool Due(uint64_t &when) const;

    PortDriver &port_;
    HW_INITIALIZATION_DATA hw_;
    SystemBuffer extension_;
    PORT_CONFIGURATION_INFORMATION config_{};
    std::vector<ACCESS_RANGE> accessRanges_;

    std::recursive_mutex routineMutex_;  // one miniport routine at a time
    std::atomic<bool> inRoutine_{false};
    mutable std::mutex stateMutex_;      // log, queue, timer and request bookkeeping
    std::condition_variable completedCv_;
    std::vector<Notification> log_;
    std::vector<RegisterCopy> copies_;
    std::deque<Pending> queue_;
    std::map<PSCSI_REQUEST_BLOCK, Outstanding> outstanding_;  // handed to the miniport
    std::set<PSCSI_REQUEST_BLOCK> finished_;                  // handed back, not yet reused
    std::vector<Completed> completedInRoutine_;
    bool ready_ = true;
    bool pumping_ = false;
    bool logging_ = true;
    PHW_TIMER timer_ = nullptr;
    uint64_t timerDue_ = 0;
    size_t timeoutResets_ = 0;
    std::vector<LogicalUnit> units_;
    // A scan request the miniport never gave back keeps its memory: it may still complete it.
    std::vector<SystemBuffer> abandoned_;
};

// The port driver itself: the clock, the timer thread and the adapters it started.
class PortDriver {
public:
    explicit PortDriver(ClockMode mode);
    ~PortDriver();
    PortDriver(const PortDriver &) = delete;
    PortDriver &operator=(const PortDriver &) = delete;

    // The port driver that ScsiPortInitialize and ScsiPortNotification reach.
    static PortDriver *Current() { return current_; }

    ClockMode Mode() const { return mode_; }
    uint64_t Now() const;  // microseconds
    // Manual time: moves the clock forward, running each timer when it falls due, after the
    // idle hook has let the world catch up to that instant.
    void Advance(uint64_t microseconds);
    // Manual time: runs what the world behind the adapter has queued (the kernel's work items,
    // the companion's completions); returns true if anything ran. Consulted by WaitFor.
    void SetIdleHook(std::function<bool()> hook) { idleHook_ = std::move(hook); }
    bool RunIdleHook() { return idleHook_ && idleHook_(); }
    // Manual time: the earliest armed timer, if any.
    bool NextDue(uint64_t &when) const;

    // Creates an adapter for a registration without running the start-up sequence.
    PortAdapter &AddAdapter(const HW_INITIALIZATION_DATA &hw);
    // The adapters ScsiPortInitialize found, in order.
    std::vector<PortAdapter *> Adapters() const;
    PortAdapter *AdapterOf(PVOID extension) const;

    // The register-buffer accessors name no adapter, so each copy goes to every adapter's log.
    // Off by default: a copy then costs no more than the bytes it moves.
    void RecordRegisterCopies(bool on) { recordCopies_ = on; }
    bool RecordingRegisterCopies() const { return recordCopies_.load(std::memory_order_relaxed); }

    ULONG Initialize(PVOID driverObject, PVOID registryPath, const HW_INITIALIZATION_DATA *hw,
                     PVOID context);
    // The registration record of the last ScsiPortInitialize call, its declared bytes only,
    // and the context pointer it came with.
    const std::vector<UCHAR> &LastRegistration() const { return lastRegistration_; }
    PVOID LastContext() const { return lastContext_; }
    void Wake();

private:
    void RemoveAdapter(PortAdapter *adapter);

    static inline PortDriver *current_ = nullptr;
    void TimerThread();
    void RunDue(uint64_t now);

    ClockMode mode_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<uint64_t> manualNow_{0};
    std::function<bool()> idleHook_;
    std::atomic<bool> recordCopies_{false};
    std::vector<UCHAR> lastRegistration_;
    PVOID lastContext_ = nullptr;
    mutable std::mutex adaptersMutex_;
    std::vector<std::unique_ptr<PortAdapter>> adapters_;
    std::mutex timerMutex_;
    std::condition_variable timerCv_;
    bool stopping_ = false;
    std::thread timerThread_;
};

}  // namespace standin
