#include "platform/loader/driver_containment.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/runtime/driver_call.h"

namespace standin {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
// Sent by the watcher to a thread whose routine ran too long, to learn where it is.
constexpr int kHangSignal = SIGXCPU;
constexpr auto kWatchInterval = std::chrono::milliseconds(20);
// Room for the handler when the fault is the driver running off its own stack.
constexpr std::size_t kSignalStackBytes = 64 * 1024;

// What stopped the driver, written once by the thread that stopped and read by the reporter
// after the semaphore.
struct Stop {
    bool hang = false;
    int signal = 0;
    int code = 0;
    uintptr_t address = 0;  // the address a faulting access touched
    uintptr_t instruction = 0;
    bool write = false;
    const char *routine = nullptr;
    std::int64_t ranNanoseconds = 0;
};

std::atomic<bool> installed{false};
std::atomic<bool> stopTaken{false};
std::atomic<bool> closing{false};
std::atomic<DriverCallSlot *> hungSlot{nullptr};
Stop stopRecord;
sem_t stopped;
struct sigaction previous[NSIG];

uintptr_t InstructionOf(void *context)
{
    const auto &registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
#if defined(__i386__)
    return static_cast<uintptr_t>(registers[REG_EIP]);
#elif defined(__x86_64__)
    return static_cast<uintptr_t>(registers[REG_RIP]);
#else
    (void)registers;
    return 0;
#endif
}

// The page fault's error code says whether the access was a write (bit 1).
bool WasWrite(void *context)
{
#if defined(__i386__) || defined(__x86_64__)
    return (static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
    (void)context;
    return false;
#endif
}

// Signal handlers: only async-signal-safe calls from here to Park.
[[noreturn]] void Park()
{
    for (;;) {
        ::pause();
    }
}

// The first stop wins; every thread that stops parks, since it cannot go on.
[[noreturn]] void Commit(const Stop &stop)
{
    if (!stopTaken.exchange(true)) {
        stopRecord = stop;
        ::sem_post(&stopped);
    }
    Park();
}

void OnFault(int signal, siginfo_t *info, void *context)
{
    DriverCallSlot *slot = ThisThreadsSlot();
    const char *routine = slot != nullptr ? slot->routine.load() : nullptr;
    // Not in a driver routine, or sent rather than raised by an instruction: the host's own.
    if (routine == nullptr || info->si_code <= 0) {
        ::sigaction(signal, &previous[signal], nullptr);
        if (info->si_code <= 0) {
            ::raise(signal);
        }
        return;
    }
    Stop stop;
    stop.signal = signal;
    stop.code = info->si_code;
    stop.address = reinterpret_cast<uintptr_t>(info->si_addr);
    stop.instruction = InstructionOf(context);
    stop.write = signal == SIGSEGV && WasWrite(context);
    stop.routine = routine;
    Commit(stop);
}

void OnHang(int, siginfo_t *, void *context)
{
    DriverCallSlot *slot = ThisThreadsSlot();
    const char *routine = slot != nullptr ? slot->routine.load() : nullptr;
    if (slot == nullptr || slot != hungSlot.load() || routine == nullptr) {
        return;  // it returned meanwhile
    }
    Stop stop;
    stop.hang = true;
    stop.instruction = InstructionOf(context);
    stop.routine = routine;
    stop.ranNanoseconds = SteadyNanoseconds() - slot->since.load();
    Commit(stop);
}

void GiveThreadASignalStack()
{
    void *memory = ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return;  // a fault off the thread's stack then takes the host's course
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kSignalStackBytes;
    ::sigaltstack(&stack, nullptr);
}

void Install(int signal, void (*handler)(int, siginfo_t *, void *))
{
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, &previous[signal]);
}

std::string Hex(uintptr_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

// The platform's exception code and name for a fault.
std::pair<const char *, const char *> ExceptionOf(const Stop &stop)
{
    switch (stop.signal) {
    case SIGILL:
        return {"0xC000001D", "illegal instruction"};
    case SIGFPE:
        return stop.code == FPE_INTDIV ? std::pair{"0xC0000094", "integer divide by zero"}
                                       : std::pair{"0xC0000095", "integer overflow"};
    default:
        return {"0xC0000005", "access violation"};
    }
}

std::string WhatHappened(const Stop &stop, std::chrono::milliseconds limit)
{
    if (stop.hang) {
        char ran[32];
        std::snprintf(ran, sizeof ran, "%.1f", static_cast<double>(stop.ranNanoseconds) / 1e9);
        return "*** STOP: 0x00000133 DPC_WATCHDOG_VIOLATION: " + std::string(stop.routine) +
               " ran its own code for " + ran + " s without returning; the limit is " +
               std::to_string(limit.count()) + " ms of host time";
    }
    auto [code, name] = ExceptionOf(stop);
    std::string what = std::string(name);
    if (stop.signal == SIGSEGV || stop.signal == SIGBUS) {
        what += std::string(stop.write ? " writing " : " reading ") + Hex(stop.address);
    }
    return "*** STOP: 0x0000001E KMODE_EXCEPTION_NOT_HANDLED (" + std::string(code) + ": " + what +
           ", SIG" + sigabbrev_np(stop.signal) + ")";
}

std::string Where(const Stop &stop, const std::vector<const LoadedDriver *> &drivers)
{
    std::string in = ", in " + std::string(stop.routine) + ", which the stand-in had called";
    std::string files;
    for (const LoadedDriver *driver : drivers) {
        const DriverImage &image = driver->Image();
        if (driver->Contains(reinterpret_cast<const void *>(stop.instruction))) {
            return "*** " + image.Name() + " - the instruction at RVA " +
                   Hex(stop.instruction - image.Base()) + in;
        }
        files += (files.empty() ? "" : " and ") + image.Name() + " (at " + Hex(image.Base()) +
                 ", " + Hex(image.Size()) + " bytes)";
    }
    return "*** the instruction at " + Hex(stop.instruction) + " lies outside " + files +
           ": a platform routine the driver called, or an address it jumped to" + in;
}

}  // namespace

DriverContainment::DriverContainment(std::vector<const LoadedDriver *> drivers,
                                     std::chrono::milliseconds timeLimit, StopHandler onStop)
    : drivers_(std::move(drivers)), timeLimit_(timeLimit), onStop_(std::move(onStop))
{
    if (installed.exchange(true)) {
        throw std::logic_error("only one driver containment may be installed at a time");
    }
    stopTaken = false;
    closing = false;
    hungSlot = nullptr;
    ::sem_init(&stopped, 0, 0);
    GiveThreadASignalStack();
    SetThreadPreparation(GiveThreadASignalStack);
    for (int signal : kFaultSignals) {
        Install(signal, OnFault);
    }
    Install(kHangSignal, OnHang);
    reporter_ = std::thread([this] { Report(); });
    watcher_ = std::thread([this] { Watch(); });
}

DriverContainment::~DriverContainment()
{
    closing = true;
    ::sem_post(&stopped);
    watcher_.join();
    reporter_.join();
    for (int signal : kFaultSignals) {
        ::sigaction(signal, &previous[signal], nullptr);
    }
    ::sigaction(kHangSignal, &previous[kHangSignal], nullptr);
    SetThreadPreparation(nullptr);
    ::sem_destroy(&stopped);
    installed = false;
}

// A routine that runs its own code past the limit is asked, by a signal to its thread, where
// it is; its handler makes the stop. One that returned meanwhile is let be.
void DriverContainment::Watch()
{
    auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(timeLimit_).count();
    while (!closing) {
        std::this_thread::sleep_for(kWatchInterval);
        std::int64_t now = SteadyNanoseconds();
        DriverCallSlot *slots = DriverCallSlots();
        for (int i = 0; i < kDriverCallSlots; ++i) {
            DriverCallSlot &slot = slots[i];
            if (slot.used && slot.routine.load() != nullptr && slot.waits == 0 &&
                now - slot.since.load() > limit) {
                hungSlot = &slot;
                ::pthread_kill(slot.thread.load(), kHangSignal);
            }
        }
    }
}

void DriverContainment::Report()
{
    while (::sem_wait(&stopped) != 0 && errno == EINTR) {
    }
    if (closing) {
        return;
    }
    Stop stop = stopRecord;
    onStop_(WhatHappened(stop, timeLimit_) + "\n" + Where(stop, drivers_));
    std::fflush(nullptr);
    std::_Exit(kStopExitStatus);
}

}  // namespace standin
