/*
 * After an upgrade, probes a TCP reader to see it restart. Resolve finds its IPv4 address once.
 * WaitForReaderBack then calls Accepts every kProbeIntervalMs. The first probe that fails marks
 * the reader as gone down, and the first accepted probe after that reports Back. The pauses
 * between probes go through WaitReady, so the stop descriptor (or, without one, a 20 ms slice) can
 * end them early.
 */
#include "cli/wait_back.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "link/channel.h"
#include "link/client_socket.h"
#include "link/unique_fd.h"
#include "link/wait.h"

namespace quill::cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStopSlice = std::chrono::milliseconds(20);

// The reader's IPv4 address, as the link dials it.
bool Resolve(const LinkSettings& link, in_addr& out) {
    if (link.host.empty()) {
        // The four address bytes are copied in order into s_addr, which holds network byte order,
        // so {127, 0, 0, 1} dials 127.0.0.1.
        std::copy(link.address.begin(), link.address.end(),
                  reinterpret_cast<std::uint8_t*>(&out.s_addr));
        return true;
    }
    return ResolveIpv4(link.host, out).ok();
}

// One bare connect: true when the reader accepted within `ms`. Nothing is sent.
bool Accepts(const in_addr& address, int port, int ms) {
    // The socket is non-blocking so connect returns at once and the wait below bounds the attempt
    // to `ms`. UniqueFd closes it on every return, which ends the probe's connection.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr = address;
    // An immediate success needs no wait.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false;
    }
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    Ready ready;
    // WaitReady may return with nothing ready before `until`, so the loop asks again until the
    // deadline.
    while (ready.none() && Clock::now() < until) {
        ready = WaitReady(fd.get(), WaitFor::Writable, until, -1);
    }
    if (ready.none()) {
        return false;
    }
    // Writable only means the attempt ended; SO_ERROR tells an accepted connection from a refused
    // one.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

bool ResolveReaderAddress(const LinkSettings& link, in_addr& out) {
    return Resolve(link, out);
}

WaitBack WaitForReaderBack(const LinkSettings& link, int limitMs, const std::function<bool()>& stop,
                           int stopFd) {
    WaitBack result;
    if (IsSerial(link.mode)) {
        result.result = BackResult::NotProbed;
        return result;
    }
    const Clock::time_point began = Clock::now();
    const Clock::time_point deadline = began + std::chrono::milliseconds(limitMs);
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
    in_addr address{};
    if (!Resolve(link, address)) {
        result.result = BackResult::Unresolved;
        return result;
    }
    bool wentDown = false;
    // Bounds the probes even if each returns at once: a 2000 ms limit allows 2000 / 250 + 2 = 10.
    const int maxProbes = limitMs / kProbeIntervalMs + 2;
    for (int probe = 0; probe < maxProbes; ++probe) {
        if (stop()) {
            result.result = BackResult::Interrupted;
            result.seconds = since();
            return result;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Once the limit is spent, probing stops even with probes left.
        if (left <= 0) {
            break;
        }
        // No probe waits past the deadline: with 400 ms left it waits 400 ms, not kProbeConnectMs.
        const bool up = Accepts(address, link.tcpPort,
                                static_cast<int>(std::min<long long>(left, kProbeConnectMs)));
        // A reader that accepts before any probe failed has not gone down yet, so it does not
        // count as back.
        if (!up) {
            wentDown = true;
        } else if (wentDown) {
            result.result = BackResult::Back;
            result.seconds = since();
            return result;
        }
        const Clock::time_point next =
            std::min(deadline, Clock::now() + std::chrono::milliseconds(kProbeIntervalMs));
        while (Clock::now() < next) {
            if (stop()) {
                result.result = BackResult::Interrupted;
                result.seconds = since();
                return result;
            }
            // With a stop descriptor, one wait lasts until `next` and wakes as soon as the
            // descriptor turns readable. Without one, waits of kStopSlice let stop() be asked
            // again.
            WaitReady(-1, WaitFor::Nothing,
                      stopFd >= 0 ? next : std::min(next, Clock::now() + kStopSlice), stopFd);
        }
    }
    // NotBack reports the whole limit (2000 ms gives 2.0 s). NoRestartSeen, where the reader never
    // refused a probe, reports the time actually spent.
    result.result = wentDown ? BackResult::NotBack : BackResult::NoRestartSeen;
    result.seconds = wentDown ? limitMs / 1000.0 : since();
    return result;
}

}  // namespace quill::cli
