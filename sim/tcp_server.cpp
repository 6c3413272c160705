#include "sim/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sim/descriptor_limit.h"
#include "sim/fd.h"
#include "sim/image_file.h"
#include "sim/line.h"
#include "sim/report.h"
#include "sim/serving.h"
#include "sim/session.h"
#include "sim/stop.h"
#include "sim/wire.h"

namespace sim {
namespace {

// One reader on TCP: its own listener, options (with the faults aimed at it), session state and
// save path. Listen() runs on the main thread, Serve() on the reader's own thread.
class TcpReader {
  public:
    TcpReader(const Options& options, long number)
        : options_(options), savePath_(SavePathOf(options, number)) {
        options_.faults = FaultsOfReader(options.aimedFaults, number);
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
        result_.image.reserve(kMaxImage + 1024);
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
            Line line(connection.get(), false, options_.baud, options_.answerDelayMs, &g_stop);
            result_.image.clear();  // keeps the capacity reserved above
            std::vector<std::uint8_t> image = std::move(result_.image);
            result_ = SessionResult{};
            result_.image = std::move(image);
            RunSession(line, options_, result_);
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
                line.DrainUntilClosed(Clock::now() + Ms{10000});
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

    // Waits for a connection or a signal; an idle reader costs no wake-ups.
    bool WaitForConnection() {
        pollfd watch[2] = {{listener_.get(), POLLIN, 0}, {StopPipe(), POLLIN, 0}};
        const int count = watch[1].fd >= 0 ? 2 : 1;
        return poll(watch, count, count == 2 ? -1 : 100) > 0 && (watch[0].revents & POLLIN) != 0;
    }

    Options options_;
    std::string savePath_;
    std::string suffix_;
    Fd listener_;
    int port_ = 0;
    SessionResult result_;
    bool allComplete_ = true;
    bool restarted_ = false;
};

}  // namespace

int ServeTcp(const Options& options) {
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
        RequestStop();
        allComplete = false;
    }
    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        allComplete = readers[i].allComplete() && allComplete;
    }
    return allComplete ? 0 : 1;
}

}  // namespace sim
