#include "cli/interrupt.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace quill::cli {
namespace {

// Lock-free atomics only: the handler touches nothing else.
std::atomic<int> firstSignal{0};
std::atomic<bool> cursorHidden{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void OnInterrupt(int sig) {
    int expected = 0;
    if (firstSignal.compare_exchange_strong(expected, sig)) {
        return;  // the runs see it at their next wait and cancel on the wire
    }
    // The second one: no more waiting. Leave the terminal as it was found, then end.
    if (cursorHidden.load()) {
        static constexpr char kRestore[] = "\r\033[K\033[?25h\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kRestore, sizeof kRestore - 1);
    }
    ::_exit(128 + sig);
}

}  // namespace

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read or poll wakes up and looks again
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool InterruptRequested() {
    return firstSignal.load(std::memory_order_relaxed) != 0;
}

int InterruptSignal() {
    return firstSignal.load();
}

int InterruptExitStatus(int otherwise) {
    const int sig = firstSignal.load();
    return sig == 0 ? otherwise : 128 + sig;
}

void SetCursorHidden(bool hidden) {
    cursorHidden.store(hidden);
}

void SimulateInterrupt(int signal) {
    firstSignal.store(signal);
}

}  // namespace quill::cli
