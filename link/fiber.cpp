#include "link/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <exception>

#if defined(__SANITIZE_ADDRESS__)
#define QUILL_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILL_FIBER_ASAN 1
#endif
#endif
#ifdef QUILL_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define QUILL_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILL_FIBER_TSAN 1
#endif
#endif
#ifdef QUILL_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QUILL_FIBER_VALGRIND 1
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace quill {

#if defined(__x86_64__)
// Saves the callee-saved registers and the floating-point control words on the current stack,
// stores the stack pointer in *save, switches to `next` and restores what was saved there. The
// switch is an ordinary call for the compiler: everything else is saved by the caller.
extern "C" void quill_fiber_switch(void** save, void* next);
asm(R"(
    .text
    .p2align 4
    .globl quill_fiber_switch
    .hidden quill_fiber_switch
    .type quill_fiber_switch, @function
quill_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size quill_fiber_switch, .-quill_fiber_switch
)");

#endif

// The ThreadSanitizer keeps a shadow of each thread's stack and of what happened before what;
// it is told of every switch, as the AddressSanitizer is, or it takes the fiber's frames and
// accesses for the resumer's. The fiber's state is made once, with the stack.
struct TsanFiber {
#ifdef QUILL_FIBER_TSAN
    void* self = __tsan_create_fiber(0);
    void* resumer = nullptr;  // the resumer's, while the fiber runs
    TsanFiber() = default;
    TsanFiber(const TsanFiber&) = delete;
    TsanFiber& operator=(const TsanFiber&) = delete;
    ~TsanFiber() {
        __tsan_destroy_fiber(self);
    }
    void ToFiber() {
        resumer = __tsan_get_current_fiber();
        __tsan_switch_to_fiber(self, 0);
    }
    void ToResumer() const {
        __tsan_switch_to_fiber(resumer, 0);
    }
#else
    void ToFiber() {}
    void ToResumer() const {}
#endif
};

#if defined(__x86_64__)
struct Fiber::Context {
    void* sp = nullptr;         // the fiber's, while it is suspended
    void* resumerSp = nullptr;  // the resumer's, while the fiber runs
    TsanFiber tsan;
};
#else
struct Fiber::Context {
    ucontext_t self{};
    ucontext_t resumer{};
    TsanFiber tsan;
};
#endif

namespace {

thread_local Fiber* tRunning = nullptr;

// The AddressSanitizer has to be told of every switch of stacks, or it takes the other stack's
// frames for overflows. A fiber that ends passes no slot: its fake frames are released.
void BeginSwitch(void** fakeStack, const void* bottom, std::size_t bytes) {
#ifdef QUILL_FIBER_ASAN
    __sanitizer_start_switch_fiber(fakeStack, bottom, bytes);
#else
    (void)fakeStack, (void)bottom, (void)bytes;
#endif
}

void EndSwitch(void* fakeStack, const void** fromBottom, std::size_t* fromBytes) {
#ifdef QUILL_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fakeStack, fromBottom, fromBytes);
#else
    (void)fakeStack, (void)fromBottom, (void)fromBytes;
#endif
}

std::size_t PageBytes() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

Fiber::Fiber(std::function<void()> body, std::size_t stackBytes)
    : body_(std::move(body)), context_(std::make_unique<Context>()) {
    MapStack(stackBytes);
}

void Fiber::MapStack(std::size_t stackBytes) {
    const std::size_t page = PageBytes();
    const std::size_t usable = (stackBytes + page - 1) / page * page;
    void* mapping = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    // The lowest page is the guard: the stack grows down into it only by overflowing.
    if (::mprotect(mapping, page, PROT_NONE) != 0) {
        ::munmap(mapping, usable + page);
        return;
    }
    mapping_ = mapping;
    mappingBytes_ = usable + page;
    stack_ = static_cast<char*>(mapping) + page;
    stackBytes_ = usable;
#ifdef QUILL_FIBER_VALGRIND
    valgrindId_ = VALGRIND_STACK_REGISTER(stack_, static_cast<char*>(stack_) + stackBytes_);
#endif
}

Fiber::~Fiber() {
    if (started_ && !finished_) {
        std::terminate();  // its frames would never be unwound
    }
    if (mapping_ != nullptr) {
#ifdef QUILL_FIBER_VALGRIND
        VALGRIND_STACK_DEREGISTER(valgrindId_);
#endif
        ::munmap(mapping_, mappingBytes_);
    }
}

bool Fiber::InFiber() {
    return tRunning != nullptr;
}

void Fiber::Entry() {
    Fiber* self = tRunning;
    EndSwitch(nullptr, &self->resumerBottom_, &self->resumerBytes_);
    try {
        self->body_();
    } catch (...) {
        std::terminate();  // as for an exception that leaves a thread's function
    }
    self->finished_ = true;
    self->body_ = nullptr;  // what it captured goes now, on this stack's thread
    BeginSwitch(nullptr, self->resumerBottom_, self->resumerBytes_);
    self->context_->tsan.ToResumer();
#if defined(__x86_64__)
    quill_fiber_switch(&self->context_->sp, self->context_->resumerSp);
#else
    ::setcontext(&self->context_->resumer);
#endif
    std::terminate();  // an ended fiber is never resumed
}

void Fiber::Resume() {
    if (!ok() || finished_ || tRunning != nullptr) {
        return;
    }
    Context& c = *context_;
    if (!started_) {
        started_ = true;
#if defined(__x86_64__)
        // The first switch "returns" into Entry, with the stack aligned as at a function's
        // entry: 16-byte aligned before the (never used) return address slot.
        auto top = reinterpret_cast<std::uintptr_t>(stack_) + stackBytes_;
        top &= ~static_cast<std::uintptr_t>(15);
        auto* slot = reinterpret_cast<std::uint64_t*>(top);
        *--slot = 0;  // Entry's return address: it never returns
        *--slot = reinterpret_cast<std::uint64_t>(&Fiber::Entry);
        for (int i = 0; i < 6; ++i) {
            *--slot = 0;  // rbp, rbx, r12 to r15
        }
        --slot;
        std::uint32_t mxcsr = 0;
        std::uint16_t fpcw = 0;
        asm volatile("stmxcsr %0" : "=m"(mxcsr));
        asm volatile("fnstcw %0" : "=m"(fpcw));
        auto* words = reinterpret_cast<std::uint32_t*>(slot);
        words[0] = mxcsr;
        words[1] = fpcw;
        c.sp = slot;
#else
        ::getcontext(&c.self);
        c.self.uc_stack.ss_sp = stack_;
        c.self.uc_stack.ss_size = stackBytes_;
        c.self.uc_link = nullptr;
        ::makecontext(&c.self, &Fiber::Entry, 0);
#endif
    }
    tRunning = this;
    void* fakeStack = nullptr;
    BeginSwitch(&fakeStack, stack_, stackBytes_);
    c.tsan.ToFiber();
#if defined(__x86_64__)
    quill_fiber_switch(&c.resumerSp, c.sp);
#else
    ::swapcontext(&c.resumer, &c.self);
#endif
    EndSwitch(fakeStack, nullptr, nullptr);
    tRunning = nullptr;
}

void Fiber::Suspend() {
    Fiber* self = tRunning;
    if (self == nullptr) {
        return;
    }
    Context& c = *self->context_;
    void* fakeStack = nullptr;
    BeginSwitch(&fakeStack, self->resumerBottom_, self->resumerBytes_);
    c.tsan.ToResumer();
#if defined(__x86_64__)
    quill_fiber_switch(&c.sp, c.resumerSp);
#else
    ::swapcontext(&c.self, &c.resumer);
#endif
    EndSwitch(fakeStack, &self->resumerBottom_, &self->resumerBytes_);
}

}  // namespace quill
