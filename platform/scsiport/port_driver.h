// The host model of the SCSI port driver. It runs a miniport the way the real port driver does:
// every miniport routine one at a time at raised IRQL, one request handed over at a time and the
// next only after NextRequest and after the routine that asked has returned, one timer per
// adapter, on the world's one clock: the real-time scheduler's, whose thread runs the timers, or
// a virtual-time scheduler's that the world or a test moves by hand. Like a driver verifier it
// checks the miniport's side of the contract and reports each broken rule.
// Runs on: the real-time scheduler's thread in real time, or the thread that moves the hand-
// driven clock (Advance, WaitFor), runs the timers and the I/O timer at DISPATCH_LEVEL; the
// entry points run on the miniport's calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/real_time_scheduler.h"
#include "platform/runtime/virtual_time_scheduler.h"
#include "platform/scsiport/port_adapter.h"
#include "platform/scsiport/port_profile.h"
#include "standin/scsiport.h"

namespace standin {

// The port driver itself: its timers on the world's clock and the adapters it started,
// behaving as the profile says where systems differ. The clock outlives it.
class PortDriver {
public:
    // Real time: the scheduler's thread runs the timers once they are due.
    PortDriver(RealTimeScheduler &clock, PortProfile profile);
    // Hand-driven time: the timers run on the thread that moves the clock (Advance, WaitFor).
    PortDriver(VirtualTimeScheduler &clock, PortProfile profile);
    ~PortDriver();
    PortDriver(const PortDriver &) = delete;
    PortDriver &operator=(const PortDriver &) = delete;

    // The port driver that ScsiPortInitialize and ScsiPortNotification reach.
    static PortDriver *Current() { return current_; }

    // True when the clock moves only by Advance (virtual time, or a test's hand).
    bool MovedByHand() const { return handClock_ != nullptr; }
    // The profile it started with; its tick is the normal one, which a driver's
    // ExSetTimerResolution may have made finer since (TickMicroseconds).
    const PortProfile &Profile() const { return profile_; }
    uint64_t TickMicroseconds() const;
    uint64_t Now() const;  // microseconds, on the world's clock
    // Hand-driven time: moves the clock forward, running each timer when it falls due, after
    // the idle hook has let the world catch up to that instant.
    void Advance(uint64_t microseconds);
    // Hand-driven time: runs one thing of what the world behind the adapter has due by `until`
    // (microseconds; the kernel's work items, the companion's completions, each at its own due
    // time); returns true if anything ran. Consulted by WaitFor and Advance.
    using IdleHook = std::function<bool(uint64_t until)>;
    void SetIdleHook(IdleHook hook) { idleHook_ = std::move(hook); }
    bool RunIdleHook() { return RunIdleHook(Now()); }
    bool RunIdleHook(uint64_t until) { return idleHook_ && idleHook_(until); }
    // Hand-driven time: the earliest armed timer, if any.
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

    PortDriver(ClockedScheduler &clock, RealTimeScheduler *realClock,
               VirtualTimeScheduler *handClock, PortProfile profile);

    static inline PortDriver *current_ = nullptr;
    // Real time: the scheduler's ticker; returns when it must look again.
    Time Tick(Time now);
    // Hand-driven time: what the world has due by `until` runs, then the clock stands there.
    void CatchUp(uint64_t until);
    void RunDue(uint64_t now);

    ClockedScheduler &clock_;
    RealTimeScheduler *realClock_;
    VirtualTimeScheduler *handClock_;
    PortProfile profile_;
    std::optional<std::string> parameter_;
    IdleHook idleHook_;
    std::atomic<bool> recordCopies_{false};
    std::vector<UCHAR> lastRegistration_;
    PVOID lastContext_ = nullptr;
    // Start-up adds and drops adapters while the clock's thread and the entry points look them up.
    mutable std::mutex adaptersMutex_;
    std::vector<std::unique_ptr<PortAdapter>> adapters_;
};

}  // namespace standin
