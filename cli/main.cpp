// quillmere-cli: one firmware upgrade from the command line, with the window's engine and link.
//
// Exit status: 0 success; 1 the reader refused or the transfer failed; 2 bad arguments or a bad
// firmware file (or credentials); 3 the link could not be opened.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "cli/json.h"
#include "cli/options.h"
#include "cli/port_list.h"
#include "cli/serial_diagnostics.h"
#include "cli/terminal_front_end.h"
#include "cli/trace.h"
#include "link/device_link.h"
#include "link/port_discovery.h"
#include "link/serial_port.h"
#include "link/unique_fd.h"
#include "upgrade/credentials.h"
#include "upgrade/settings_store.h"
#include "upgrade/upgrade_run.h"

namespace quill::cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLink = 3;
constexpr std::size_t kMaxLineBytes = 4096;

void Error(const std::string& text) {
    std::fprintf(stderr, "quillmere-cli: %s\n", text.c_str());
    std::fflush(stderr);
}

// One line from `fd`, without its newline (and a CR before it). False when nothing at all could
// be read, or the read failed, or the line is longer than kMaxLineBytes.
bool ReadLine(int fd, std::string& line, bool* sawEnd = nullptr) {
    line.clear();
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);  // byte by byte: the rest stays for the next line
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            if (sawEnd != nullptr) {
                *sawEnd = true;
            }
            break;
        }
        any = true;
        if (c == '\n') {
            break;
        }
        line += c;
        if (line.size() > kMaxLineBytes) {
            return false;
        }
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return any;
}

// Terminal echo off for the life of the object; restored on destruction and on the signals that
// end or stop the process while the password is typed.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) {
            return;
        }
        quiet_ = saved_;
        quiet_.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet_.c_lflag |= ECHONL;
        active_ = this;
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            struct sigaction action {};
            action.sa_handler = &EchoOff::OnSignal;
            sigemptyset(&action.sa_mask);
            ::sigaction(kSignals[i], &action, &previous_[i]);
        }
        on_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet_) == 0;
    }
    ~EchoOff() {
        if (on_) {
            ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        }
        if (active_ == this) {
            for (std::size_t i = 0; i < std::size(kSignals); ++i) {
                ::sigaction(kSignals[i], &previous_[i], nullptr);
            }
            active_ = nullptr;
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

    static void OnSignal(int sig) {
        // Async-signal-safe only: restore the terminal, then let the signal do what it does.
        // A stop (Ctrl-Z) comes back here after SIGCONT: echo goes off again for the rest.
        EchoOff* self = active_;
        if (self != nullptr && self->on_) {
            ::tcsetattr(self->fd_, TCSAFLUSH, &self->saved_);
        }
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        struct sigaction ours {};
        ::sigaction(sig, &standard, &ours);
        sigset_t only{};
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);  // a handler runs with its signal blocked
        ::raise(sig);
        if (sig == SIGTSTP) {
            ::sigaction(sig, &ours, nullptr);
            if (self != nullptr && self->on_) {
                ::tcsetattr(self->fd_, TCSAFLUSH, &self->quiet_);
            }
        }
    }

    static inline EchoOff* active_ = nullptr;
    int fd_;
    termios saved_{};
    termios quiet_{};
    bool on_ = false;
    struct sigaction previous_[std::size(kSignals)]{};
};

// The password from --password-file: the first line of the file, or of standard input for "-".
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& why) {
    UniqueFd own;
    int fd = STDIN_FILENO;
    if (path != "-") {
        own.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!own) {
            why = "cannot read the password file " + path + ": " + std::strerror(errno);
            return false;
        }
        fd = own.get();
    }
    bool got = false;
    if (path == "-" && ::isatty(STDIN_FILENO) == 1) {
        // Typed by hand: never echo it.
        EchoOff echoOff(STDIN_FILENO);
        std::fputs("Upgrade password: ", stderr);
        std::fflush(stderr);
        got = ReadLine(fd, password);
    } else {
        got = ReadLine(fd, password);
    }
    if (!got) {
        why = path == "-" ? std::string("cannot read the password from standard input")
                          : "cannot read the password file " + path;
        password.clear();
        return false;
    }
    return true;
}

int SetCredentials() {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    std::string user;
    std::string password;
    if (terminal) {
        std::fputs("Upgrade user name: ", stderr);
        std::fflush(stderr);
        if (!ReadLine(STDIN_FILENO, user)) {
            Error("no user name given");
            return kExitUsage;
        }
        if (const std::string why = UpgradeCredentials::CheckUserName(user); !why.empty()) {
            Error(why);
            return kExitUsage;
        }
        std::string again;
        {
            EchoOff echoOff(STDIN_FILENO);
            std::fputs("Upgrade password: ", stderr);
            std::fflush(stderr);
            const bool got = ReadLine(STDIN_FILENO, password);
            std::fputs("Upgrade password again: ", stderr);
            std::fflush(stderr);
            if (!got || !ReadLine(STDIN_FILENO, again)) {
                Error("no password given");
                return kExitUsage;
            }
        }
        if (again != password) {
            Error("the two passwords differ; nothing stored");
            return kExitUsage;
        }
    } else {
        if (!ReadLine(STDIN_FILENO, user) || !ReadLine(STDIN_FILENO, password)) {
            Error("expected two lines on standard input: the user name, then the password");
            return kExitUsage;
        }
    }
    std::string why;
    const auto credentials = UpgradeCredentials::Make(user, password, &why);
    if (!credentials) {
        Error(why + "; nothing stored");
        return kExitUsage;
    }
    const SettingsStore store;
    if (!store.Save(*credentials, &why)) {
        Error("cannot store the credentials: " + why);
        return kExitFailed;
    }
    std::fprintf(stderr, "quillmere-cli: credentials stored in %s\n", store.configDir().c_str());
    return kExitOk;
}

int ExitStatusOf(const UpgradeReport& report) {
    switch (report.step) {
        case UpgradeStep::Succeeded:
            return kExitOk;
        case UpgradeStep::FileCannotOpen:
        case UpgradeStep::FileTooLarge:
            return kExitUsage;
        case UpgradeStep::LinkOpenFailed:
            return kExitLink;
        default:
            return kExitFailed;
    }
}

std::string ReasonOf(const UpgradeReport& report, const LinkSettings& link) {
    if (report.step == UpgradeStep::LinkOpenFailed && IsSerial(link.mode)) {
        return DescribeSerialOpenFailure(link.portName, report.osError);
    }
    return DescribeFailure(report);
}

int ListPorts(const Options& options, const DiscoveryRoots& roots) {
    const std::vector<SerialPortInfo> ports = ListSerialPorts(roots);
    const std::string text =
        options.json ? FormatPortJson(ports, roots.dev) : FormatPortTable(ports, roots.dev);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return kExitOk;
}

std::string DescribeLink(const LinkSettings& link) {
    if (IsSerial(link.mode)) {
        const bool known = link.baudIndex >= 0 &&
                           link.baudIndex < static_cast<std::int32_t>(std::size(kBaudRates));
        return "link: serial " + link.portName +
               (known ? " at " + std::to_string(kBaudRates[link.baudIndex]) + " baud" : "");
    }
    return "link: tcp " + (link.host.empty() ? FormatAddress(link.address) : link.host) + ":" +
           std::to_string(link.tcpPort);
}

void PrintOutcome(const Options& options, const JsonOutcome& outcome) {
    if (options.json) {
        std::printf("%s\n", FormatJson(outcome).c_str());
    } else {
        std::printf("%s\n", outcome.status.c_str());
    }
    std::fflush(stdout);
}

int Upgrade(const Options& options, const DiscoveryRoots& roots) {
    // Credentials: the flags where given, the stored settings for the rest.
    const UpgradeCredentials stored = SettingsStore().Load();
    const std::string user = options.user.value_or(stored.user());
    std::string password = stored.password();
    if (options.passwordFile) {
        std::string why;
        if (!ReadPasswordFile(*options.passwordFile, password, why)) {
            Error(why);
            return kExitUsage;
        }
    }
    std::string why;
    const auto credentials = UpgradeCredentials::Make(user, password, &why);
    if (!credentials) {
        Error("invalid credentials: " + why);
        return kExitUsage;
    }

    LinkTrace trace;
    if (options.trace) {
        if (!trace.Prepare(*options.trace, options.firmware, &why)) {
            Error(why);
            return kExitUsage;
        }
        trace.Note(DescribeLink(options.link));
    }

    const bool live = ::isatty(STDERR_FILENO) == 1;
    TerminalFrontEnd frontEnd(options.firmware, options.link, stderr, live, !options.quiet);
    DeviceLink link(frontEnd);  // the CLI's one link
    link.SetTap(&frontEnd);     // it watches for a silent reader and feeds the trace
    if (options.trace) {
        frontEnd.SetTrace(&trace);
    }
    if (IsSerial(options.link.mode)) {
        frontEnd.SetLinkNotice(LatencyWarning(SerialDevicePath(options.link.portName), roots));
    }
    JsonOutcome outcome;
    UpgradeReport report;
    try {
        report = RunUpgrade(frontEnd, link, *credentials);
    } catch (const std::system_error& e) {
        // A firmware read that failed or came up short: nothing was sent, the link never opened.
        outcome.status = kTextFileBad;
        outcome.reason = e.what();
        PrintOutcome(options, outcome);
        Error(e.what());
        return kExitUsage;
    }
    outcome.status = frontEnd.outcome();
    if (outcome.status.empty()) {
        outcome.status = report.ok() ? kTextSuccess : kTextFail;
    }
    outcome.ok = report.ok();
    outcome.reason = report.ok() ? std::string() : ReasonOf(report, options.link);
    outcome.imageBytes = report.imageBytes;
    outcome.acknowledgedBytes = report.acknowledgedBytes;
    outcome.blockSize = report.blockSize;
    outcome.seconds = report.seconds;
    PrintOutcome(options, outcome);
    if (!report.ok()) {
        Error(outcome.reason);
    }
    if (options.trace) {
        trace.Note("outcome: " + outcome.status);
        if (!outcome.reason.empty()) {
            trace.Note("reason: " + outcome.reason);
        }
        if (trace.writeError() != 0) {
            Error("the trace file " + *options.trace + " could not be written: " +
                  std::strerror(trace.writeError()) + " (the upgrade went on without it)");
        }
    }
    return ExitStatusOf(report);
}

}  // namespace
}  // namespace quill::cli

int main(int argc, char** argv) {
    using namespace quill::cli;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const quill::DiscoveryRoots roots = RootsFromEnvironment();
    const ParseResult parsed = ParseOptions(args, roots);
    if (!parsed.options) {
        Error(parsed.error);
        return kExitUsage;
    }
    try {
        switch (parsed.options->command) {
            case Command::Help:
                std::fputs(HelpText(), stdout);
                return kExitOk;
            case Command::SetCredentials:
                return SetCredentials();
            case Command::ListPorts:
                return ListPorts(*parsed.options, roots);
            case Command::Upgrade:
                return Upgrade(*parsed.options, roots);
        }
    } catch (const std::exception& e) {
        Error(e.what());
        return kExitUsage;
    }
    return kExitUsage;
}
