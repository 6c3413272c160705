#include "cli/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "cli/engine_run.h"

namespace quill::cli {
namespace {

// After the second signal the runs end at their next wait (20 ms at most) and the journal gets
// their lines; this long is left for that before the process ends regardless, so a standard
// output nobody reads cannot hold it.
constexpr unsigned kStopNowGraceSeconds = 1;

// Lock-free atomics only: the handlers touch nothing else.
std::atomic<int> firstSignal{0};
std::atomic<int> signalsSeen{0};
std::atomic<bool> cursorHidden{false};
std::atomic<bool> outputLost{false};
std::atomic<int> continued{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Two pipes that wake the runs' waits: one byte goes into the first at the first stop, into the
// second at the second. Made before main() runs, so a handler always finds them; a write to a
// pipe is safe in a signal handler.
struct WakePipe {
    int read = -1;
    int write = -1;
    WakePipe() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    void Raise() const {
        if (write >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = ::write(write, &byte, 1);
        }
    }
    void Drain() const {
        char bytes[16];
        while (read >= 0 && ::read(read, bytes, sizeof bytes) > 0) {
        }
    }
};
const WakePipe firstWake;
const WakePipe secondWake;

// Leaves the terminal as it was found, then ends the process.
[[noreturn]] void EndNow() {
    if (cursorHidden.load()) {
        static constexpr char kRestore[] = "\r\033[K\033[?25h\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kRestore, sizeof kRestore - 1);
    }
    const int sig = firstSignal.load();
    ::_exit(128 + (sig != 0 ? sig : SIGINT));
}

void OnInterrupt(int sig) {
    int expected = 0;
    firstSignal.compare_exchange_strong(expected, sig);
    const int seen = signalsSeen.fetch_add(1) + 1;
    if (seen == 1) {
        const int saved = errno;
        firstWake.Raise();  // the runs' waits wake and stop where it helps
        errno = saved;
        return;
    }
    if (seen == 2) {
        const int saved = errno;
        secondWake.Raise();
        errno = saved;
        ::alarm(kStopNowGraceSeconds);  // the runs end at once; the process within the grace
        return;
    }
    EndNow();
}

void OnGraceOver(int) {
    EndNow();
}

// Ctrl-Z: the terminal as it was found (the cursor shown), then the stop itself; once continued,
// the handler is back and the views redraw. The transfers' waits simply run on after `fg`: a
// wait whose limit passed while stopped ends, and the run resends as after any silence.
void OnStop(int) {
    const int saved = errno;
    if (cursorHidden.load()) {
        static constexpr char kShow[] = "\033[?25h";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kShow, sizeof kShow - 1);
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    struct sigaction ours {};
    ::sigaction(SIGTSTP, &standard, &ours);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigset_t before;
    ::sigprocmask(SIG_UNBLOCK, &tstp, &before);
    ::kill(::getpid(), SIGTSTP);  // stops here until SIGCONT
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(SIGTSTP, &ours, nullptr);
    continued.fetch_add(1);
    errno = saved;
}

}  // namespace

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read or poll wakes up and looks again
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    struct sigaction grace {};
    grace.sa_handler = &OnGraceOver;
    sigemptyset(&grace.sa_mask);
    ::sigaction(SIGALRM, &grace, nullptr);
    struct sigaction stop {};
    stop.sa_handler = &OnStop;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &stop, nullptr);
}

bool InterruptRequested() {
    return firstSignal.load(std::memory_order_relaxed) != 0 ||
           outputLost.load(std::memory_order_relaxed);
}

bool StopNowRequested() {
    return signalsSeen.load(std::memory_order_relaxed) >= 2;
}

int StopWakeFd(bool second) {
    return second ? secondWake.read : firstWake.read;
}

int InterruptSignal() {
    return firstSignal.load();
}

int InterruptExitStatus(int otherwise) {
    const int sig = firstSignal.load();
    if (sig != 0) {
        return 128 + sig;
    }
    return outputLost.load() ? kExitOutput : otherwise;
}

void StopForLostOutput() {
    if (!outputLost.exchange(true)) {
        firstWake.Raise();
    }
}

bool OutputLost() {
    return outputLost.load();
}

bool FlushOrStop(std::FILE* stream) {
    if (std::fflush(stream) != 0 || std::ferror(stream) != 0) {
        StopForLostOutput();
        return false;
    }
    return true;
}

void SetCursorHidden(bool hidden) {
    cursorHidden.store(hidden);
}

int ContinuedCount() {
    return continued.load();
}

void SimulateInterrupt(int signal, bool now) {
    firstSignal.store(signal);
    if (signal == 0) {
        outputLost.store(false);
    }
    signalsSeen.store(signal == 0 ? 0 : now ? 2 : 1);
    firstWake.Drain();
    secondWake.Drain();
    if (signal != 0) {
        firstWake.Raise();
    }
    if (signal != 0 && now) {
        secondWake.Raise();
    }
}

}  // namespace quill::cli
