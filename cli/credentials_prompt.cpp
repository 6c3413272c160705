/*
 * Reads the upgrade credentials for the command-line tool. ReadPasswordFile gets the password for
 * --password-file from a file or from standard input. SetCredentials reads a user name and
 * password, checks them and passes them to the settings store. Every read goes through ReadLine,
 * which takes one byte at a time so that a second line on the same pipe is left for the next call.
 * EchoOff wraps each read of a password typed at a terminal, and PasswordFileText turns a failed
 * ReadPasswordFile into the one line to print.
 */
#include "cli/credentials_prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "link/unique_fd.h"
#include "settings/settings_store.h"
#include "upgrade/credentials.h"

namespace quill::cli {
namespace {

// Exit statuses of SetCredentials: 0 stored, 1 the store failed, 2 the input was refused.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Longest line ReadLine accepts; one byte more ends the read with false, so 4097 bytes without a
// newline fail.
constexpr std::size_t kMaxLineBytes = 4096;

void Error(const std::string& text) {
    std::fprintf(stderr, "quillmere-cli: %s\n", text.c_str());
    std::fflush(stderr);
}

void Prompt(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// One line from `fd`, without its newline (and a CR before it). False when nothing at all could
// be read, or the read failed, or the line is longer than kMaxLineBytes.
bool ReadLine(int fd, std::string& line, bool* sawEnd = nullptr) {
    line.clear();
    // any records whether at least one byte arrived, so a bare "\n" still returns true with an
    // empty line, while end of input before any byte returns false.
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
        // End of input also ends a line, so a last line without a newline still counts when bytes
        // came before it.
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
    // A CR at the end of the line is dropped, so "abc\r\n" gives "abc".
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
        // When tcgetattr fails, as on something that is not a terminal, nothing changes: on_ stays
        // false and no handler is installed.
        if (::tcgetattr(fd_, &saved_) != 0) {
            return;
        }
        quiet_ = saved_;
        quiet_.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the newline, so the next prompt starts on its own line after the
        // hidden password.
        quiet_.c_lflag |= ECHONL;
        // active_ is set before the handlers go in, so a signal during the installs already finds
        // this object.
        active_ = this;
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            struct sigaction action {};
            action.sa_handler = &EchoOff::OnSignal;
            sigemptyset(&action.sa_mask);
            ::sigaction(kSignals[i], &action, &previous_[i]);
        }
        // TCSAFLUSH also discards input typed but not yet read, so keystrokes before the prompt do
        // not join the password.
        on_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet_) == 0;
    }
    ~EchoOff() {
        if (on_) {
            ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        }
        // Only the object that installed the handlers puts back the previous dispositions, which
        // are kept in previous_ in kSignals order.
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
        // The default action replaces this handler, and the handler itself is saved in ours, so
        // the raise below ends or stops the process in the ordinary way.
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
        // For SIGTSTP, raise returns once the process is continued; the handler is reinstalled and
        // echo turned off again because the read is still waiting.
        if (sig == SIGTSTP) {
            ::sigaction(sig, &ours, nullptr);
            if (self != nullptr && self->on_) {
                ::tcsetattr(self->fd_, TCSAFLUSH, &self->quiet_);
            }
        }
    }

    // Static because a signal handler receives no object; it points at the one EchoOff that
    // installed the handlers.
    static inline EchoOff* active_ = nullptr;
    int fd_;
    termios saved_{};
    termios quiet_{};
    bool on_ = false;
    struct sigaction previous_[std::size(kSignals)]{};
};

}  // namespace

PasswordFileRead ReadPasswordFile(const std::string& path) {
    PasswordFileRead read;
    std::string& password = read.password;
    UniqueFd own;
    int fd = STDIN_FILENO;
    // "-" means standard input; any other path is opened here, and own closes it on return.
    if (path != "-") {
        own.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!own) {
            read.error = PasswordFileRead::Error::CannotOpen;
            read.osError = errno;
            return read;
        }
        fd = own.get();
    }
    bool got = false;
    // Only a terminal is prompted and silenced; a pipe or file on standard input is read as it is.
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
        read.error = PasswordFileRead::Error::CannotRead;
        // Any partial line is cleared, so no fragment of the secret stays in a failed result.
        password.clear();
    }
    return read;
}

std::optional<std::string> PasswordFileText(const PasswordFileRead& read, const std::string& path) {
    switch (read.error) {
        case PasswordFileRead::Error::None:
            return std::nullopt;
        case PasswordFileRead::Error::CannotOpen:
            return "cannot read the password file " + path + ": " + std::strerror(read.osError);
        case PasswordFileRead::Error::CannotRead:
            return path == "-" ? std::string("cannot read the password from standard input")
                               : "cannot read the password file " + path;
    }
    return std::nullopt;
}

int SetCredentials() {
    // Standard input decides the mode: a terminal gets prompts, and anything else must supply two
    // lines.
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    const SettingsStore store;
    std::string user;
    std::string password;
    if (terminal) {
        const std::string current = store.LoadUserName().credentials.user();
        Prompt("Upgrade user name [" + current + "]: ");
        if (!ReadLine(STDIN_FILENO, user)) {
            Error("no user name given; nothing stored");
            return kExitUsage;
        }
        if (user.empty()) {
            user = current;  // Enter keeps the current name
        }
        if (const auto why = CredentialText(UpgradeCredentials::CheckEnteredUserName(user))) {
            Error(*why + "; nothing stored");
            return kExitUsage;
        }
        std::string again;
        {
            // Both password reads share one EchoOff, so echo returns only after the second line or
            // on the early return.
            EchoOff echoOff(STDIN_FILENO);
            Prompt("Upgrade password: ");
            const bool got = ReadLine(STDIN_FILENO, password);
            Prompt("Upgrade password again: ");
            // The second prompt is printed even when the first read failed; a failure of either
            // read refuses.
            if (!got || !ReadLine(STDIN_FILENO, again)) {
                Error("no password given; nothing stored");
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
    // The name is checked again so that the pipe path gets the same check, and a refused name is
    // reported ahead of any problem with the password.
    const CredentialCheck entered = UpgradeCredentials::CheckEnteredUserName(user);
    const MadeCredentials credentials = UpgradeCredentials::Make(user, password);
    if (const auto why = CredentialText(entered.ok() ? credentials.check() : entered)) {
        Error(*why + "; nothing stored");
        return kExitUsage;
    }
    // The store is reached only after both checks passed.
    const SettingsResult saved = store.Save(*credentials);
    if (saved.failure) {
        Error("cannot store the credentials: " + SettingsText(*saved.failure));
        return kExitFailed;
    }
    if (saved.notice) {
        Error(*saved.notice);  // said once: why the keyring was not used
    }
    // The message names where the password went, as reported by the store.
    if (saved.place == PasswordPlace::Keyring) {
        std::fprintf(stderr,
                     "quillmere-cli: credentials stored: the user name in %s, the password in "
                     "the keyring\n",
                     store.configDir().c_str());
    } else {
        std::fprintf(stderr, "quillmere-cli: credentials stored in %s\n",
                     store.configDir().c_str());
    }
    return kExitOk;
}

}  // namespace quill::cli
