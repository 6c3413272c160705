/*
 * Probes every fleet reader without upgrading it. Readers the journal records as upgraded with
 * this image are skipped unless forced, serial ports are inspected on disk, and TCP readers get a
 * bare non-blocking connect that is closed as soon as it resolves. Up to options.jobs connects are
 * pending at once, waited on with poll together with the stop wake-up descriptor, each with its
 * own kDryRunConnectMs deadline. Every probe verdict goes through one lambda that records it,
 * counts it and shows it; readers a stop leaves unprobed are reported as not started before the
 * summary and the exit status.
 */
#include "cli/fleet_dry_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "cli/engine_run.h"
#include "cli/interrupt.h"
#include "cli/serial_diagnostics.h"
#include "cli/wait_back.h"
#include "link/device_link.h"
#include "link/serial_names.h"
#include "link/unique_fd.h"

namespace quill::cli {
namespace {

using Clock = std::chrono::steady_clock;

// The outcome of one probe: whether the reader answered, and the reason line shown for it.
struct Verdict {
    bool reachable = false;
    std::string reason;
};

// Names the reader by its host name when it has one, otherwise by its formatted address.
std::string HostOf(const LinkSettings& link) {
    return link.host.empty() ? FormatAddress(link.address) : link.host;
}

// Error 0 means reachable; a refusal names the host and port, and a timeout or any other error
// carries the system's text.
Verdict OfConnectError(int error, const LinkSettings& link) {
    if (error == 0) {
        return {true, "accepts connections"};
    }
    if (error == ECONNREFUSED) {
        return {false, "refused: nothing accepts connections on " + HostOf(link) + ":" +
                           std::to_string(link.tcpPort) + " (" + std::strerror(error) + ")"};
    }
    if (error == ETIMEDOUT) {
        return {false, "timed out: " + std::string(std::strerror(error))};
    }
    return {false, "cannot connect: " + std::string(std::strerror(error))};
}

// For a connect still pending at its own deadline; the seconds come from integer division, so 2500
// ms would read as 2 s.
Verdict TimedOut() {
    char text[96];
    std::snprintf(text, sizeof text, "timed out: no answer to the connect within %d s",
                  kDryRunConnectMs / 1000);
    return {false, text};
}

// A serial reader's port, looked at and not opened: what the open would run into.
Verdict LookAtSerial(const LinkSettings& link) {
    const std::string path = SerialDevicePath(link.portName);
    struct stat st {};
    // An empty path means the name maps to no device, and it is described as ENOENT.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return {false, DescribeSerialOpenFailure(link.portName, path.empty() ? ENOENT : errno)};
    }
    // The checks follow the order in which an open would fail: missing, not a character device, no
    // read and write access, then held by another program.
    if (!S_ISCHR(st.st_mode)) {
        return {false, "the link cannot be opened: " + path + " is no serial port (" +
                           std::strerror(ENOTTY) + ")"};
    }
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        return {false, DescribeSerialOpenFailure(link.portName, errno)};
    }
    if (!FindDeviceHolders(path).empty()) {
        return {false, DescribeSerialOpenFailure(link.portName, EBUSY)};
    }
    return {true, "present, readable and writable, held by no other program: " + path};
}

// A bare connect in progress.
struct Connecting {
    std::size_t index = 0;
    UniqueFd fd;
    Clock::time_point until;
};

}  // namespace

int RunDryRun(const Options& options, const std::vector<FleetReader>& readers,
              const FleetJournal* journal, const std::string& sha256, FleetView& view) {
    const Clock::time_point began = Clock::now();
    std::vector<FleetRecord> records(readers.size());
    FleetCounts counts;
    counts.dryRun = true;
    counts.readers = static_cast<int>(readers.size());
    std::vector<bool> done(readers.size(), false);
    // Records one verdict: result, ok flag, reason, seconds since the dry run began and wall time;
    // it counts the verdict as reachable or unreachable, marks the reader done and shows it at
    // once.
    auto end = [&](std::size_t i, const Verdict& verdict) {
        FleetRecord& r = records[i];
        r.outcome.result = verdict.reachable ? ReaderResult::Reachable : ReaderResult::Unreachable;
        r.outcome.ok = verdict.reachable;
        r.outcome.reason = verdict.reason;
        r.ended = std::chrono::duration<double>(Clock::now() - began).count();
        r.time = UtcNow();
        (verdict.reachable ? counts.reachable : counts.unreachable) += 1;
        done[i] = true;
        view.Ended(r, sha256);
    };
    for (std::size_t i = 0; i < readers.size(); ++i) {
        records[i].reader = &readers[i];
        // --force ignores the journal; otherwise a reader upgraded with this same image hash is
        // skipped and shown before any probe.
        if (journal != nullptr && !options.force && journal->Upgraded(readers[i].target, sha256)) {
            records[i].outcome.result = ReaderResult::Skipped;
            records[i].outcome.reason = "upgraded with this image at " +
                                        journal->UpgradedAt(readers[i].target, sha256) +
                                        "; the fleet would skip it";
            ++counts.skipped;
            done[i] = true;
            view.Ended(records[i], sha256);
        }
    }
    // The serial ports first (no waiting), then the TCP readers, up to --jobs connects at once.
    for (std::size_t i = 0; i < readers.size() && !InterruptRequested(); ++i) {
        if (!done[i] && IsSerial(readers[i].link.mode)) {
            end(i, LookAtSerial(readers[i].link));
        }
    }
    std::vector<Connecting> connecting;
    std::size_t next = 0;
    // Each pass tops up the pending connects to --jobs, waits for one to resolve or time out, and
    // leaves once none is pending.
    while (!InterruptRequested()) {
        while (connecting.size() < static_cast<std::size_t>(options.jobs) &&
               next < readers.size()) {
            // next only advances, so each reader is started at most once, and readers already done
            // are passed over.
            const std::size_t i = next++;
            if (done[i]) {
                continue;
            }
            const LinkSettings& link = readers[i].link;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(link.tcpPort));
            if (!ResolveReaderAddress(link, to.sin_addr)) {
                end(i, {false, "host not found: " + link.host + " does not resolve"});
                continue;
            }
            UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (!fd) {
                end(i, {false, "cannot connect: " + std::string(std::strerror(errno))});
                continue;
            }
            // A connect that completes at once, or fails with anything but EINPROGRESS, ends
            // there; only EINPROGRESS is waited on.
            if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                end(i, OfConnectError(0, link));
            } else if (errno != EINPROGRESS) {
                end(i, OfConnectError(errno, link));
            } else {
                connecting.push_back(
                    {i, std::move(fd), Clock::now() + std::chrono::milliseconds(kDryRunConnectMs)});
            }
        }
        if (connecting.empty()) {
            break;
        }
        std::vector<pollfd> fds;
        Clock::time_point soonest = connecting.front().until;
        for (const Connecting& c : connecting) {
            fds.push_back({c.fd.get(), POLLOUT, 0});
            soonest = std::min(soonest, c.until);
        }
        // The wake-up descriptor goes last, so fds[k] stays paired with connecting[k].
        fds.push_back({StopWakeFd(false), POLLIN, 0});
        // Waits until the soonest deadline plus 1 ms, so a wait rounded down does not wake just
        // short of it; a deadline already past gives 0, a poll that does not block.
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now());
        const int ready =
            ::poll(fds.data(), fds.size(),
                   static_cast<int>(std::max<long>(0, static_cast<long>(wait.count()) + 1)));
        // EINTR simply goes round again; on any other poll failure the loop ends, and the connects
        // still pending are reported below as not started.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        const Clock::time_point now = Clock::now();
        std::vector<Connecting> still;
        for (std::size_t k = 0; k < connecting.size(); ++k) {
            Connecting& c = connecting[k];
            // Any event on the socket means the connect resolved, and SO_ERROR tells how, with 0
            // for success.
            if (ready > 0 && fds[k].revents != 0) {
                int error = 0;
                socklen_t length = sizeof error;
                if (::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    error = errno;
                }
                c.fd.reset();  // closed at once: nothing was sent, nothing is
                end(c.index, OfConnectError(error, readers[c.index].link));
            } else if (now >= c.until) {
                c.fd.reset();
                end(c.index, TimedOut());
            } else {
                still.push_back(std::move(c));
            }
        }
        // The pending connects stay in their order for the next pass.
        connecting.swap(still);
    }
    // After a stop: what was not looked at.
    for (std::size_t i = 0; i < readers.size(); ++i) {
        // A reader still not done was left unprobed when the loop stopped.
        if (!done[i]) {
            records[i].outcome.result = ReaderResult::NotStarted;
            records[i].outcome.reason = "interrupted before it was probed";
            ++counts.notStarted;
            view.Ended(records[i], sha256);
        }
    }
    const bool interrupted = InterruptRequested();
    view.Finish(records, counts, sha256,
                std::chrono::duration<double>(Clock::now() - began).count(), interrupted);
    // Exit 1 if any reader is unreachable or unprobed; an output failure turns only a success into
    // 4, and the result then goes through InterruptExitStatus.
    int status = counts.unreachable > 0 || counts.notStarted > 0 ? kExitFailed : kExitOk;
    if (!view.outputOk()) {
        status = status == kExitOk ? kExitOutput : status;
    }
    return InterruptExitStatus(status);
}

}  // namespace quill::cli
