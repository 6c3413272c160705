// quillmere-cli: firmware upgrades from the command line, with the window's engine and link.
// This file parses the command line and dispatches: the single upgrade (single_upgrade.cpp), a
// fleet (fleet.cpp), the port list, and the stored credentials (asked for here).
//
// Exit status: 0 success; 1 the reader refused or the transfer failed (a fleet: any reader
// failed); 2 bad arguments or a bad firmware file (or credentials); 3 the link could not be
// opened; 4 the outcome could not be written to standard output; 130/143 SIGINT/SIGTERM.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/engine_run.h"
#include "cli/fleet.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/password_file.h"
#include "cli/port_list.h"
#include "cli/serial_diagnostics.h"
#include "cli/single_upgrade.h"
#include "link/port_discovery.h"
#include "link/unique_fd.h"
#include "upgrade/credentials.h"
#include "upgrade/settings_store.h"

namespace quill::cli {
namespace {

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

int ListPorts(const Options& options, const DiscoveryRoots& roots) {
    const std::vector<SerialPortInfo> ports = ListSerialPorts(roots);
    const std::string text =
        options.json ? FormatPortJson(ports, roots.dev) : FormatPortTable(ports, roots.dev);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return kExitOk;
}

// The credentials of an upgrade: the flags where given, the stored settings for the rest.
// Nothing, with the reason printed (and as JSON with --json), when they cannot serve.
std::optional<UpgradeCredentials> ResolveCredentials(const Options& options) {
    const UpgradeCredentials stored = SettingsStore().Load();
    const std::string user = options.user.value_or(stored.user());
    std::string password = stored.password();
    std::string why;
    if (options.passwordFile) {
        if (const std::string warning = PasswordFileWarning(*options.passwordFile);
            !warning.empty()) {
            Error(warning);
        }
        if (!ReadPasswordFile(*options.passwordFile, password, why)) {
            PrintOutcome(options.json, ArgumentErrorOutcome(why));
            Error(why);
            return std::nullopt;
        }
    }
    auto credentials = UpgradeCredentials::Make(user, password, &why);
    if (!credentials) {
        PrintOutcome(options.json, ArgumentErrorOutcome("invalid credentials: " + why));
        Error("invalid credentials: " + why);
    }
    return credentials;
}

int Dispatch(const Options& options, const DiscoveryRoots& roots) {
    switch (options.command) {
        case Command::Help:
            std::fputs(HelpText(), stdout);
            return kExitOk;
        case Command::Version:
            std::printf("quillmere-cli %s\n", QUILLMERE_VERSION);
            return kExitOk;
        case Command::SetCredentials:
            return SetCredentials();
        case Command::ListPorts:
            return ListPorts(options, roots);
        case Command::Upgrade:
        case Command::Fleet:
            break;
    }
    const std::optional<UpgradeCredentials> credentials = ResolveCredentials(options);
    if (!credentials) {
        return kExitUsage;
    }
    // From here a signal cancels the transfers on the wire instead of ending the process.
    InstallInterruptHandlers();
    if (options.command == Command::Fleet) {
        return RunFleet(options, *credentials, roots, stdout, stderr);
    }
    return RunSingleUpgrade(options, *credentials, roots);
}

// A status that says the outcome reached standard output only when it did.
int CheckedOutput(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fputs("quillmere-cli: standard output could not be written\n", stderr);
        std::fflush(stderr);
        return status == kExitOk ? kExitOutput : status;
    }
    return status;
}

}  // namespace
}  // namespace quill::cli

int main(int argc, char** argv) {
    using namespace quill::cli;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const quill::DiscoveryRoots roots = RootsFromEnvironment();
    const ParseResult parsed = ParseOptions(args, roots);
    if (!parsed.options) {
        PrintOutcome(WantsJson(args), ArgumentErrorOutcome(parsed.error));
        Error(parsed.error);
        return CheckedOutput(kExitUsage);
    }
    try {
        return CheckedOutput(Dispatch(*parsed.options, roots));
    } catch (const std::exception& e) {
        PrintOutcome(parsed.options->json, ArgumentErrorOutcome(e.what()));
        Error(e.what());
        return CheckedOutput(kExitUsage);
    }
}
