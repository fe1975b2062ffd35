#include "platform/runtime/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/runtime/address_sanitizer.h"
#include "platform/runtime/irql.h"

#if defined(__SANITIZE_THREAD__)
#define STANDIN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STANDIN_THREAD_SANITIZER 1
#endif
#endif
#ifndef STANDIN_THREAD_SANITIZER
#define STANDIN_THREAD_SANITIZER 0
#endif

#if STANDIN_ADDRESS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif
#if STANDIN_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace standin {
namespace {

// Enough for the driver's routines and the stand-in's own frames below them, verifier reports
// and sanitizer redzones included; pages are only committed as they are touched.
constexpr std::size_t kStackBytes = std::size_t{1} << 20;

thread_local Fiber *current = nullptr;

std::size_t PageBytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

// The fiber's own stack, below it a page that faults on overflow, and both contexts of a switch.
struct Fiber::Context {
    Context()
    {
        void *mapping = ::mmap(nullptr, kStackBytes + PageBytes(), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapping == MAP_FAILED) {
            throw std::bad_alloc();
        }
        ::mprotect(mapping, PageBytes(), PROT_NONE);
        base = static_cast<char *>(mapping);
        stack = base + PageBytes();
#if STANDIN_THREAD_SANITIZER
        tsanFiber = __tsan_create_fiber(0);
#endif
    }
    ~Context()
    {
#if STANDIN_THREAD_SANITIZER
        __tsan_destroy_fiber(tsanFiber);
#endif
        // A fiber dropped inside its body leaves its frames' redzones poisoned, and the next
        // mapping at this address would inherit them.
        STANDIN_UNPOISON(stack, kStackBytes);
        ::munmap(base, kStackBytes + PageBytes());
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // Before a switch away from the running side, which keeps its fake stack (of detected
    // use after return) in `fakeStack`; nullptr when it never runs again.
    static void LeaveFor(void **fakeStack, void *tsanTarget, const void *bottom, std::size_t size)
    {
#if STANDIN_ADDRESS_SANITIZER
        __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#else
        (void)fakeStack, (void)bottom, (void)size;
#endif
#if STANDIN_THREAD_SANITIZER
        __tsan_switch_to_fiber(tsanTarget, 0);
#else
        (void)tsanTarget;
#endif
    }
    // After a switch, on the side that now runs; the fiber learns where its resumer's stack is.
    static void Arrived(void *fakeStack, const void **fromBottom, std::size_t *fromSize)
    {
#if STANDIN_ADDRESS_SANITIZER
        __sanitizer_finish_switch_fiber(fakeStack, fromBottom, fromSize);
#else
        (void)fakeStack, (void)fromBottom, (void)fromSize;
#endif
    }

    char *base = nullptr;
    char *stack = nullptr;
    ucontext_t own{};
    ucontext_t resumer{};
    void *fiberFakeStack = nullptr;
    void *resumerFakeStack = nullptr;
    void *tsanFiber = nullptr;
    void *tsanResumer = nullptr;
    const void *resumerBottom = nullptr;
    std::size_t resumerSize = 0;
};

Fiber::Fiber(std::function<void()> body) : body_(std::move(body)), context_(std::make_unique<Context>())
{
    Context &context = *context_;
    ::getcontext(&context.own);
    context.own.uc_stack.ss_sp = context.stack;
    context.own.uc_stack.ss_size = kStackBytes;
    context.own.uc_link = nullptr;
    auto address = reinterpret_cast<std::uintptr_t>(this);
    ::makecontext(&context.own, reinterpret_cast<void (*)()>(&Fiber::Enter), 2,
                  static_cast<unsigned>(address & 0xFFFFFFFFu),
                  static_cast<unsigned>(static_cast<std::uint64_t>(address) >> 32));
}

Fiber::~Fiber() = default;

Fiber *Fiber::Current() { return current; }

// makecontext passes int-sized arguments only: the fiber's address comes in two halves.
void Fiber::Enter(unsigned low, unsigned high)
{
    auto address = static_cast<std::uintptr_t>((static_cast<std::uint64_t>(high) << 32) | low);
    reinterpret_cast<Fiber *>(address)->Run();
}

void Fiber::Run()
{
    Context &context = *context_;
    Context::Arrived(nullptr, &context.resumerBottom, &context.resumerSize);
    try {
        body_();
    } catch (...) {
        thrown_ = std::current_exception();
    }
    finished_ = true;
    Context::LeaveFor(nullptr, context.tsanResumer, context.resumerBottom, context.resumerSize);
    ::setcontext(&context.resumer);
}

void Fiber::Resume()
{
    if (current != nullptr) {
        throw std::logic_error("a fiber resumes another fiber; resume fibers only from the "
                               "thread's own context, which every fiber yields back to");
    }
    if (finished_) {
        throw std::logic_error("a fiber that has finished cannot be resumed; make a new one");
    }
    Context &context = *context_;
#if STANDIN_THREAD_SANITIZER
    context.tsanResumer = __tsan_get_current_fiber();
#endif
    current = this;
    {
        // While the fiber runs, mark_ holds its resumer's mark, and the level is the fiber's.
        ScopedIrql level(irql_);
        mark_ = ExchangeDriverCallMark(mark_);
        Context::LeaveFor(&context.resumerFakeStack, context.tsanFiber, context.stack, kStackBytes);
        ::swapcontext(&context.resumer, &context.own);
        Context::Arrived(context.resumerFakeStack, nullptr, nullptr);
        mark_ = ExchangeDriverCallMark(mark_);
        irql_ = CurrentIrql();
    }
    current = nullptr;
    if (thrown_) {
        std::rethrow_exception(std::exchange(thrown_, nullptr));
    }
}

void Fiber::Yield()
{
    if (current == nullptr) {
        throw std::logic_error("Fiber::Yield outside every fiber: only a fiber can yield");
    }
    current->SwitchOut();
}

void Fiber::SwitchOut()
{
    Context &context = *context_;
    Context::LeaveFor(&context.fiberFakeStack, context.tsanResumer, context.resumerBottom,
                      context.resumerSize);
    ::swapcontext(&context.own, &context.resumer);
    Context::Arrived(context.fiberFakeStack, &context.resumerBottom, &context.resumerSize);
}

}  // namespace standin
