// The host model of the SCSI port driver. It runs a miniport the way the real port driver does:
// every miniport routine one at a time at raised IRQL, one request handed over at a time and the
// next only after NextRequest and after the routine that asked has returned, one timer per
// adapter, a clock that tests drive by hand or that runs in real time. Like a driver verifier it
// checks the miniport's side of the contract and reports each broken rule.
// Runs on: its timer thread in real time, or the thread that moves the hand-driven clock (Advance,
// WaitFor), runs the timers and the I/O timer at DISPATCH_LEVEL; the entry points run on the
// miniport's calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/scsiport/port_adapter.h"
#include "platform/scsiport/port_profile.h"
#include "standin/scsiport.h"

namespace standin {

enum class ClockMode {
    Manual,    // time moves only when a test advances it; timers run on the advancing thread
    RealTime,  // a timer thread runs what is due, with microsecond resolution
};

// The port driver itself: the clock, the timer thread and the adapters it started, behaving as
// the profile says where systems differ.
class PortDriver {
public:
    PortDriver(ClockMode mode, PortProfile profile);
    ~PortDriver();
    PortDriver(const PortDriver &) = delete;
    PortDriver &operator=(const PortDriver &) = delete;

    // The port driver that ScsiPortInitialize and ScsiPortNotification reach.
    static PortDriver *Current() { return current_; }

    ClockMode Mode() const { return mode_; }
    // The profile it started with; its tick is the normal one, which a driver's
    // ExSetTimerResolution may have made finer since (TickMicroseconds).
    const PortProfile &Profile() const { return profile_; }
    uint64_t TickMicroseconds() const;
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
    // and the context pointer it came with, which the find routine gets.
    const std::vector<UCHAR> &LastRegistration() const { return lastRegistration_; }
    PVOID LastContext() const { return lastContext_; }
    // The driver's parameter string in the registry, handed to the find routine; none by
    // default, and the find routine then gets NULL.
    void SetDriverParameter(std::optional<std::string> parameter) { parameter_ = std::move(parameter); }
    PCHAR DriverParameter() { return parameter_ ? parameter_->data() : nullptr; }
    void Wake();

private:
    void RemoveAdapter(PortAdapter *adapter);

    static inline PortDriver *current_ = nullptr;
    void TimerThread();
    void RunDue(uint64_t now);

    ClockMode mode_;
    PortProfile profile_;
    std::optional<std::string> parameter_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<uint64_t> manualNow_{0};
    std::function<bool()> idleHook_;
    std::atomic<bool> recordCopies_{false};
    std::vector<UCHAR> lastRegistration_;
    PVOID lastContext_ = nullptr;
    // Start-up adds and drops adapters while the timer thread and the entry points look them up.
    mutable std::mutex adaptersMutex_;
    std::vector<std::unique_ptr<PortAdapter>> adapters_;
    // The timer thread sleeps on it until the next timer is due, a timer is armed, or it stops.
    std::mutex timerMutex_;
    std::condition_variable timerCv_;
    bool stopping_ = false;
    std::thread timerThread_;
};

}  // namespace standin
