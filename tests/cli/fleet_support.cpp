/*
 * Starts the reader simulator and the CLI as child processes for the fleet tests and reads their
 * output back. SimReaders and SimPty start the simulator and wait for its ready lines; their
 * Finish waits for a number of "session " lines, then terminates the simulator and parses the
 * summaries from its output. LineSource reads a descriptor into a growing buffer, hands out lines
 * containing a text before a deadline, and returns everything with Rest. FleetChild runs the CLI
 * with its config folder and its standard error on a pipe read by a LineSource. The remaining
 * helpers parse the CLI's JSON lines and read a process's state and thread count from /proc.
 */
#include "fleet_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cli/fleet_journal.h"

namespace quill::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps the simulator output lines that ParseSimSummary turns into fields, and drops those it
// returns empty for.
std::vector<Fields> Summaries(const std::string& out) {
    std::vector<Fields> all;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        Fields f = testkit::ParseSimSummary(line);
        if (!f.empty()) {
            all.push_back(std::move(f));
        }
    }
    return all;
}

// Puts the simulator's path first, then the fixed options, then the caller's arguments.
std::vector<std::string> SimArgv(std::vector<std::string> head, std::vector<std::string> args) {
    head.insert(head.begin(), SimPath());
    head.insert(head.end(), args.begin(), args.end());
    return head;
}

// Puts prefix ahead of argv, so the command runs under whatever the prefix names; an empty prefix
// leaves argv as it is.
std::vector<std::string> Prefixed(std::vector<std::string> prefix, std::vector<std::string> argv) {
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    return prefix;
}

}  // namespace

SimReaders::SimReaders(int readers, std::vector<std::string> args, std::vector<std::string> prefix)
    : child_(SpawnOptions{.argv = Prefixed(std::move(prefix), SimArgv({"--tcp", "0", "--readers",
                                                                       std::to_string(readers)},
                                                                      std::move(args)))}) {
    for (int k = 0; k < readers; ++k) {
        const std::string line = child_.WaitForLine("listening on 127.0.0.1:", Ms(10000));
        if (line.empty()) {
            // A missing line clears the ports gathered so far, so a partly started simulator
            // leaves no port list.
            ports_.clear();
            return;
        }
        ports_.push_back(std::stoi(line.substr(line.rfind(':') + 1)));
    }
}

// Waits for up to sessions lines containing "session ", 15 s each, stopping at the first that does
// not come; then it terminates the simulator and parses the summaries from all it printed, leaving
// the count for the caller to compare.
std::vector<Fields> FinishSim(Child& child, int sessions) {
    for (int k = 0; k < sessions; ++k) {
        if (child.WaitForLine("session ", Ms(15000)).empty()) {
            break;
        }
    }
    return Summaries(child.Terminate(Ms(15000)).out);
}

std::vector<Fields> SimReaders::Finish(int sessions) {
    return FinishSim(child_, sessions);
}

SimPty::SimPty(std::string link, std::vector<std::string> args)
    : link_(std::move(link)),
      child_(SpawnOptions{.argv = SimArgv({"--pty", link_, "--sessions", "1"}, std::move(args))}) {
    // Ready once the simulator prints its "serial line at " line within 10 s.
    up_ = !child_.WaitForLine("serial line at ", Ms(10000)).empty();
}

std::vector<Fields> SimPty::Finish(int sessions) {
    return FinishSim(child_, sessions);
}

// Returns false only once the descriptor is closed; a poll timeout or poll failure returns true
// with nothing read, so callers keep looping until their own deadline.
bool LineSource::Pump(int timeoutMs) {
    if (!fd_) {
        return false;
    }
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) {
        return true;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n > 0) {
        text_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // n == 0 is end of file; any error other than EINTR is treated the same way and closes the
    // descriptor, so later calls return false at once.
    if (n == 0 || errno != EINTR) {
        fd_.reset();
        return false;
    }
    return true;
}

// scanned_ marks how far lines have been examined, so each complete line is tested once and lines
// passed over are not seen by later calls; a partial last line waits for more data.
std::string LineSource::WaitFor(std::string_view text, Ms limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        std::size_t end;
        while ((end = text_.find('\n', scanned_)) != std::string::npos) {
            const std::string line = text_.substr(scanned_, end - scanned_);
            scanned_ = end + 1;
            if (line.find(text) != std::string::npos) {
                return line;
            }
        }
        const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
        // Reads in slices of at most 50 ms so the deadline is checked often; an empty string means
        // the deadline passed or the stream closed first.
        if (left <= 0 || !Pump(static_cast<int>(std::min<long>(left, 50)))) {
            return {};
        }
    }
}

// Reads until end of file or the deadline, then returns all text since the start, including lines
// that WaitFor already passed over.
std::string LineSource::Rest(Ms limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && Pump(50)) {
    }
    return text_;
}

FleetChild::FleetChild(std::vector<std::string> args, const std::string& configDir,
                       std::vector<std::string> prefix,
                       std::vector<std::pair<std::string, std::string>> env) {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The CLI's path becomes the first word, and the config folder is added to the environment.
    args.insert(args.begin(), CliPath());
    env.emplace_back("XDG_CONFIG_HOME", configDir);
    SpawnOptions options{.argv = Prefixed(std::move(prefix), std::move(args)),
                         .env = std::move(env),
                         .stderrFd = errPipe[1]};
    child = std::make_unique<Child>(options);
    ::close(errPipe[1]);
    // This process closed its copy of the write end just before, so the reader sees end of file
    // once the child side closes it; otherwise Rest would wait out its whole limit.
    err = std::make_unique<LineSource>(UniqueFd(errPipe[0]));
}

std::vector<std::pair<std::string, std::string>> SlowReadEnv(const std::string& firmware) {
    // A sanitized CLI would refuse a preloaded library ahead of the sanitizer's runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Any ASAN_OPTIONS already set are kept, and the link-order check is turned off after a colon.
    return {
        {"LD_PRELOAD", QUILLMERE_SLOW_READ_SHIM_PATH},
        {"QUILLMERE_SLOW_FILE", firmware},
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
}

// Runs the CLI to its end or the limit, then gives standard error up to 2 s more to drain, and
// stores that text in err.
RunResult RunCli(std::vector<std::string> args, const std::string& configDir, Ms limit) {
    FleetChild cli(std::move(args), configDir);
    RunResult result = cli.child->Finish(limit);
    result.err = cli.err->Rest(Ms(2000));
    return result;
}

// Reads the state letter that follows ") " after the command name; searching from the last ')'
// copes with names that contain one. For "123 (sleep) S 1" it gives 'S'; an unreadable or short
// file gives '?'.
char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

// Polls every 10 ms until the state matches or the limit passes.
bool WaitForState(pid_t pid, char state, Ms limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ProcessState(pid) == state) {
            return true;
        }
        std::this_thread::sleep_for(Ms(10));
    }
    return false;
}

// Returns the number after "Threads:", or -1 when no such line is read, as for a process that is
// gone.
int ThreadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

// Each line must be one flat JSON object; a line that is not is reported as a test failure and
// skipped, so the remaining lines can still be checked.
std::vector<Fields> JsonLines(const std::string& out) {
    std::vector<Fields> all;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        Fields f;
        if (!cli::ParseFlatJson(line, f)) {
            ADD_FAILURE() << "not one JSON object: " << line;
            continue;
        }
        all.push_back(std::move(f));
    }
    return all;
}

// Indexes reader lines by name and leaves out the summary line; a later line with the same name
// replaces an earlier one.
std::map<std::string, Fields> ByName(const std::vector<Fields>& lines) {
    std::map<std::string, Fields> byName;
    for (const Fields& f : lines) {
        if (f.count("summary") == 0) {
            byName[f.at("name")] = f;
        }
    }
    return byName;
}

// Picks the summaries whose "reader" field is the reader's number in decimal.
std::vector<Fields> OfReader(const std::vector<Fields>& summaries, int reader) {
    std::vector<Fields> mine;
    for (const Fields& f : summaries) {
        const auto it = f.find("reader");
        if (it != f.end() && it->second == std::to_string(reader)) {
            mine.push_back(f);
        }
    }
    return mine;
}

}  // namespace quill::testing
