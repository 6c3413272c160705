// quillmere-reader-sim: a simulated reader on loopback TCP or a pty.
//
// Standard output carries one readiness line per reader and then one summary line per session;
// diagnostics go to standard error. Exit status: 0 when every session served ended with a
// complete image, 1 otherwise (or when the transport cannot be set up), 2 for a bad command line.
//
// With --readers N the process stands for N TCP readers, each with its own listener, its own
// thread and its own session state; they share only standard output (one whole line at a time)
// and the stop flag.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sim/line.h"
#include "sim/options.h"
#include "sim/session.h"
#include "sim/wire.h"

namespace {

volatile sig_atomic_t g_stop = 0;
// Written once by the signal handler: readable from then on, it wakes every reader's idle wait.
int g_stopPipe[2] = {-1, -1};

void OnSignal(int) {
    g_stop = 1;
    if (g_stopPipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t put = write(g_stopPipe[1], &byte, 1);
    }
}

void InstallSignals() {
    if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_stopPipe[0] = g_stopPipe[1] = -1;  // idle waits then fall back to their time slice
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: waits return and see the flag
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Closes a descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

int Fail(const std::string& what) {
    std::fprintf(stderr, "quillmere-reader-sim: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

// Writes the cut image to `path` by way of a temporary file in the same folder and a rename,
// so a reader of `path` never sees a half-written image. The temporary file is created new
// (O_EXCL, never through a symbolic link) under a name nobody can guess: a name planted in a
// shared folder such as /tmp cannot turn the save into a write to another file.
bool SaveImage(const std::string& path, const sim::SessionResult& result) {
    std::string temp;
    Fd fd;
    std::random_device entropy;
    for (int tries = 0; tries < 16 && fd.get() < 0; ++tries) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp.%08x%08x", entropy(), entropy());
        temp = path + suffix;
        fd.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd.get() < 0) {
        Fail("cannot write " + temp);
        return false;
    }
    const std::size_t count = std::min<std::size_t>(result.image.size(), result.requested);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t put = write(fd.get(), result.image.data() + done, count - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            Fail("cannot write " + temp);
            unlink(temp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    if (fsync(fd.get()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        Fail("cannot save " + path);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// Counts the closes of the pty slave by any process. A hang-up on the master shows a close only
// while no one has the slave open; a tool that closes and at once opens again would slip past
// it, but not past these events.
class SlaveWatch {
  public:
    bool Start(const char* slave) {
        fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        return fd_.get() >= 0 && inotify_add_watch(fd_.get(), slave, IN_CLOSE) >= 0;
    }
    // Takes in the events that have come; returns the closes counted so far.
    long Closes() {
        alignas(inotify_event) char buffer[4096];
        while (true) {
            const ssize_t got = read(fd_.get(), buffer, sizeof buffer);
            if (got <= 0) {
                return closes_;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_CLOSE) != 0) {
                    ++closes_;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    int fd() const { return fd_.get(); }

  private:
    Fd fd_;
    long closes_ = 0;
};

// Reads and drops whatever the master holds now.
void DiscardPending(int master) {
    std::uint8_t scrap[1024];
    while (read(master, scrap, sizeof scrap) > 0) {
    }
}

// Standard output is shared by the readers: every line goes out whole and is flushed at once.
std::mutex g_outputLock;

void PrintLine(const std::string& line) {
    const std::lock_guard<std::mutex> hold(g_outputLock);
    ::flockfile(stdout);  // a session's own notes (eot-hold) take the stream's lock
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    ::funlockfile(stdout);
}

// Prints the summary of a finished session (with `suffix` appended) and saves its image when it
// is complete. True when the session was complete and its image, if asked for, was saved.
bool FinishSession(const sim::Options& options, const std::string& savePath,
                   const sim::SessionResult& result, long number, const std::string& suffix) {
    bool good = result.complete();
    if (good && !savePath.empty() && !SaveImage(savePath, result)) {
        good = false;
    }
    PrintLine(result.Summary(number, options.flavour) + suffix);
    return good;
}

bool MoreSessions(const sim::Options& options, long served) {
    return g_stop == 0 && (options.sessions == 0 || served < options.sessions);
}

// One reader on TCP: its own listener, options (with the faults aimed at it), session state and
// save path. Listen() runs on the main thread, Serve() on the reader's own thread.
class TcpReader {
  public:
    TcpReader(const sim::Options& options, long number)
        : options_(options), savePath_(sim::SavePathOf(options, number)) {
        options_.faults = sim::FaultsOfReader(options, number);
        if (options.readersGiven) {
            suffix_ = " reader=" + std::to_string(number);
        }
    }

    // Binds and listens; false, with the reason on standard error, when it cannot.
    bool Listen() {
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (listener_.get() < 0) {
            Fail("socket");
            return false;
        }
        const int on = 1;
        setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
        inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr);
        if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Fail("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
            return false;
        }
        if (listen(listener_.get(), 8) != 0) {
            Fail("listen");
            return false;
        }
        socklen_t length = sizeof address;
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (options_.readersGiven) {
            suffix_ += " port=" + std::to_string(port_);
        }
        return true;
    }

    std::string ListeningLine() const {
        return "listening on " + options_.host + ":" + std::to_string(port_);
    }

    // Serves sessions one after the other until its count is reached or a signal arrives.
    void Serve() {
        result_.image.reserve(sim::kMaxImage + 1024);
        const int on = 1;
        long served = 0;
        while (MoreSessions(options_, served)) {
            if (!WaitForConnection()) {
                continue;
            }
            Fd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (connection.get() < 0) {
                continue;
            }
            setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            sim::Line line(connection.get(), false, options_.baud, options_.answerDelayMs, &g_stop);
            result_.image.clear();  // keeps the capacity reserved above
            std::vector<std::uint8_t> image = std::move(result_.image);
            result_ = sim::SessionResult{};
            result_.image = std::move(image);
            sim::RunSession(line, options_, result_);
            ++served;
            allComplete_ =
                FinishSession(options_, savePath_, result_, served, suffix_) && allComplete_;
            if (!result_.closeAtOnce) {
                // Let the tool read the last answer and close first: closing with its bytes
                // unread would reset the connection under it. A silent reader does not even
                // end its side: the tool must find out by its own limits.
                if (!result_.holdSilent) {
                    shutdown(connection.get(), SHUT_WR);
                }
                line.DrainUntilClosed(sim::Clock::now() + sim::Ms{10000});
            }
            if (options_.restartMs > 0 && result_.complete()) {
                connection.reset();
                Restart();
            }
        }
        if (restarted_) {
            // A reader that has restarted after its last session is up again: it keeps
            // listening (and serves nothing more) until a signal ends the simulator.
            StopWait(-1);
        }
    }

    bool allComplete() const { return allComplete_; }

  private:
    // As a reader restarting after an upgrade: the port refuses connections for --restart ms,
    // then the same port listens again. Connections that waited in the backlog are refused
    // with the listener.
    void Restart() {
        listener_.reset();
        restarted_ = true;
        if (!StopWait(static_cast<int>(options_.restartMs))) {
            return;
        }
        const int wanted = options_.port;
        options_.port = port_;
        const std::string suffix = suffix_;
        if (!Listen()) {
            std::fprintf(stderr, "quillmere-reader-sim: cannot listen again on port %d\n", port_);
        }
        suffix_ = suffix;
        options_.port = wanted;
    }

    // Waits `ms` (-1: for ever) unless a signal comes first; false when one came.
    static bool StopWait(int ms) {
        const sim::Clock::time_point until = sim::Clock::now() + sim::Ms{ms < 0 ? 0 : ms};
        while (g_stop == 0) {
            int slice = 100;
            if (ms >= 0) {
                const auto left = std::chrono::duration_cast<sim::Ms>(until - sim::Clock::now());
                if (left.count() <= 0) {
                    return true;
                }
                slice = static_cast<int>(std::min<long long>(left.count(), 100));
            }
            pollfd watch{g_stopPipe[0], POLLIN, 0};
            poll(&watch, g_stopPipe[0] >= 0 ? 1 : 0, slice);
        }
        return false;
    }

    bool restarted_ = false;

    // Waits for a connection or a signal; an idle reader costs no wake-ups.
    bool WaitForConnection() {
        pollfd watch[2] = {{listener_.get(), POLLIN, 0}, {g_stopPipe[0], POLLIN, 0}};
        const int count = g_stopPipe[0] >= 0 ? 2 : 1;
        return poll(watch, count, count == 2 ? -1 : 100) > 0 && (watch[0].revents & POLLIN) != 0;
    }

    sim::Options options_;
    std::string savePath_;
    std::string suffix_;
    Fd listener_;
    int port_ = 0;
    sim::SessionResult result_;
    bool allComplete_ = true;
};

// Raises the soft limit of open descriptors to what `readers` need (a listener and a connection
// each, and a margin), within the hard limit.
bool EnoughDescriptors(long readers) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return true;  // let the sockets tell
    }
    const rlim_t needed = static_cast<rlim_t>(readers) * 2 + 32;
    if (limit.rlim_cur >= needed) {
        return true;
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        std::fprintf(stderr,
                     "quillmere-reader-sim: %ld readers need %lu open files, the limit is %lu\n",
                     readers, static_cast<unsigned long>(needed),
                     static_cast<unsigned long>(limit.rlim_max));
        return false;
    }
    limit.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Binds every reader before any listening line goes out, prints the lines in reader order, then
// serves each reader on a thread of its own.
int ServeTcp(const sim::Options& options) {
    if (!EnoughDescriptors(options.readers)) {
        return 1;
    }
    std::deque<TcpReader> readers;  // a deque: a reader never moves once made
    for (long number = 1; number <= options.readers; ++number) {
        if (!readers.emplace_back(options, number).Listen()) {
            return 1;
        }
    }
    for (const TcpReader& reader : readers) {
        PrintLine(reader.ListeningLine());
    }
    if (readers.size() == 1) {
        readers.front().Serve();
        return readers.front().allComplete() ? 0 : 1;
    }
    std::vector<std::thread> threads;
    threads.reserve(readers.size());
    bool allComplete = true;
    try {
        for (TcpReader& reader : readers) {
            threads.emplace_back([&reader] { reader.Serve(); });
        }
    } catch (const std::system_error& error) {
        // Out of threads: stop the readers already serving, as a signal would.
        std::fprintf(stderr, "quillmere-reader-sim: cannot start a thread for reader %zu: %s\n",
                     threads.size() + 1, error.what());
        OnSignal(SIGTERM);
        allComplete = false;
    }
    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        allComplete = readers[i].allComplete() && allComplete;
    }
    return allComplete ? 0 : 1;
}

// The pty reader: one line, one session after the other.
class PtyServer {
  public:
    explicit PtyServer(const sim::Options& options) : options_(options) {
        result_.image.reserve(sim::kMaxImage + 1024);
    }

    bool LastSession(long served) const {
        return options_.sessions != 0 && served >= options_.sessions;
    }

    int ServePty() {
        int master = -1;
        int slave = -1;
        char name[PATH_MAX] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            return Fail("openpty");
        }
        Fd masterFd(master);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        termios attributes{};
        tcgetattr(slave, &attributes);
        cfmakeraw(&attributes);
        attributes.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&attributes, B115200);
        cfsetospeed(&attributes, B115200);
        tcsetattr(slave, TCSANOW, &attributes);
        // With no slave open the master reports a hang-up; that state marks "no tool attached".
        close(slave);
        slavePath_ = name;

        struct stat existing {};
        const std::string& link = options_.ptyLink;
        if (lstat(link.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
            std::fprintf(stderr, "quillmere-reader-sim: %s exists and is not a symbolic link\n",
                         link.c_str());
            return 2;
        }
        const std::string temp = link + ".tmp." + std::to_string(getpid());
        unlink(temp.c_str());
        if (symlink(name, temp.c_str()) != 0 || rename(temp.c_str(), link.c_str()) != 0) {
            unlink(temp.c_str());
            return Fail("cannot make the link " + link);
        }
        linkMade_ = true;
        if (!watch_.Start(name)) {
            return Fail("cannot watch " + slavePath_);
        }
        PrintLine("serial line at " + link);

        long served = 0;
        while (MoreSessions(options_, served)) {
            if (!WaitForTool(master)) {
                break;
            }
            const long closesBefore = watch_.Closes();
            sim::Line line(master, true, options_.baud, options_.answerDelayMs, &g_stop);
            result_ = sim::SessionResult{};
            result_.image.reserve(sim::kMaxImage + 1024);
            sim::RunSession(line, options_, result_);
            ++served;
            allComplete_ =
                FinishSession(options_, options_.saveFile, result_, served, {}) && allComplete_;
            // Whatever the tool still sends belongs to this session; the next one begins with
            // the next open of the slave. After the last session, wait only a little, so the
            // tool can read the last answer before the pty goes away.
            const auto limit = LastSession(served) ? sim::Ms{2000} : sim::Ms{24 * 3600 * 1000};
            DrainPty(master, closesBefore, sim::Clock::now() + limit);
        }
        return allComplete_ ? 0 : 1;
    }

    ~PtyServer() {
        if (linkMade_) {
            char target[PATH_MAX] = {};
            const ssize_t length = readlink(options_.ptyLink.c_str(), target, sizeof target - 1);
            if (length > 0 && slavePath_ == std::string(target, static_cast<std::size_t>(length))) {
                unlink(options_.ptyLink.c_str());
            }
        }
    }

  private:
    // Drops input until the tool of the session that ended closes the slave (a hang-up or a
    // close event), `deadline` passes or a signal arrives; then drops what it left behind, so
    // the next session begins with the next tool's first byte.
    void DrainPty(int master, long closesBefore, sim::Clock::time_point deadline) {
        while (g_stop == 0 && sim::Clock::now() < deadline) {
            if (watch_.Closes() > closesBefore) {
                break;
            }
            pollfd watch[2] = {{master, POLLIN, 0}, {watch_.fd(), POLLIN, 0}};
            if (poll(watch, 2, 50) <= 0) {
                continue;
            }
            if ((watch[0].revents & POLLIN) != 0) {
                DiscardPending(master);
            } else if ((watch[0].revents & POLLHUP) != 0) {
                break;
            }
        }
        DiscardPending(master);
    }

    // Waits until the tool has the slave open and has sent something. While no slave is open
    // the master only reports a hang-up, so that state is polled in slices.
    static bool WaitForTool(int master) {
        while (g_stop == 0) {
            pollfd watch{master, POLLIN, 0};
            const int ready = poll(&watch, 1, 100);
            if (ready > 0 && (watch.revents & POLLIN) != 0) {
                return true;
            }
            if (ready > 0) {
                std::this_thread::sleep_for(sim::Ms{20});
            }
        }
        return false;
    }

    const sim::Options& options_;
    sim::SessionResult result_;
    bool allComplete_ = true;
    bool linkMade_ = false;
    SlaveWatch watch_;
    std::string slavePath_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = sim::ParseOptions(argc, argv, &error);
    if (!options) {
        std::fprintf(stderr, "quillmere-reader-sim: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(sim::kUsage, stdout);
        return 0;
    }
    if (!options->saveFile.empty() && !sim::CheckSaveFolder(options->saveFile, &error)) {
        std::fprintf(stderr, "quillmere-reader-sim: %s\n", error.c_str());
        return 2;
    }
    InstallSignals();
    if (options->tcp) {
        return ServeTcp(*options);
    }
    PtyServer server(*options);
    return server.ServePty();
}
