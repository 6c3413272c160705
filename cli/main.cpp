// quillmere-cli: firmware upgrades from the command line, with the window's engine and link.
// This file parses the command line and dispatches: the single upgrade (single_upgrade.cpp), a
// fleet (fleet.cpp), the port list, and the stored credentials (credentials_prompt.cpp).
//
// Exit status: 0 success; 1 the reader refused or the transfer failed (a fleet: any reader
// failed); 2 bad arguments or a bad firmware file (or credentials); 3 the link could not be
// opened; 4 the outcome could not be written to standard output (or a write to standard output
// or error failed and stopped the runs); 129/130/143 SIGHUP/SIGINT/SIGTERM.

#include <fcntl.h>
#include <sys/resource.h>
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

#include "cli/credentials_prompt.h"
#include "cli/credentials_source.h"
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
#include "settings/settings_store.h"
#include "upgrade/credentials.h"

namespace quill::cli {
namespace {

void Error(const std::string& text) {
    std::fprintf(stderr, "quillmere-cli: %s\n", text.c_str());
    std::fflush(stderr);
}

int ListPorts(const Options& options, const DiscoveryRoots& roots) {
    const std::vector<SerialPortInfo> ports = ListSerialPorts(roots);
    const std::string text =
        options.json ? FormatPortJson(ports, roots.dev) : FormatPortTable(ports, roots.dev);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return kExitOk;
}

struct Resolved {
    UpgradeCredentials credentials;
    CredentialsSource source;
};

// The credentials of an upgrade: the flags where given, the stored settings for the rest, and
// where each came from. The keyring is not asked when --password-file gives the password.
// Nothing, with the reason printed (and as JSON with --json), when they cannot serve.
std::optional<Resolved> ResolveCredentials(const Options& options) {
    const SettingsStore store;
    CredentialsSource source;
    source.settingsFile = store.configDir() + "/settings.conf";
    source.storedPassword = store.configDir() + "/password";
    std::string user;
    std::string password;
    bool userStored = false;
    if (options.passwordFile) {
        const SettingsResult stored = store.LoadUserName();
        user = stored.credentials.user();
        userStored = stored.userStored;
        source.password = CredentialsSource::Password::PasswordFile;
        source.passwordFile = *options.passwordFile;
    } else {
        const SettingsResult stored = store.Load();
        user = stored.credentials.user();
        password = stored.credentials.password();
        userStored = stored.userStored;
        source.password =
            stored.place == PasswordPlace::Keyring ? CredentialsSource::Password::Keyring
            : stored.place == PasswordPlace::File  ? CredentialsSource::Password::File
                                                   : CredentialsSource::Password::Default;
        source.keyringProblem = stored.keyringProblem;
    }
    source.user = options.user ? CredentialsSource::User::Flag
                  : userStored ? CredentialsSource::User::Settings
                               : CredentialsSource::User::Default;
    user = options.user.value_or(user);
    std::string why;
    if (options.passwordFile) {
        if (const std::string warning = PasswordFileWarning(*options.passwordFile);
            !warning.empty()) {
            Error(warning);
        }
        PasswordFileRead read = ReadPasswordFile(*options.passwordFile);
        if (const auto failed = PasswordFileText(read, *options.passwordFile)) {
            PrintOutcome(options.json, ArgumentErrorOutcome(*failed));
            Error(*failed);
            return std::nullopt;
        }
        password = std::move(read.password);
    }
    const MadeCredentials credentials = UpgradeCredentials::Make(user, password);
    if (!credentials) {
        why = *CredentialText(credentials.check());
        PrintOutcome(options.json, ArgumentErrorOutcome("invalid credentials: " + why));
        Error("invalid credentials: " + why);
        return std::nullopt;
    }
    return Resolved{*credentials, std::move(source)};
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
    const std::optional<Resolved> resolved = ResolveCredentials(options);
    if (!resolved) {
        return kExitUsage;
    }
    // From here a signal cancels the transfers on the wire instead of ending the process.
    InstallInterruptHandlers();
    if (options.command == Command::Fleet) {
        return RunFleet(options, resolved->credentials, resolved->source, roots, stdout, stderr);
    }
    return RunSingleUpgrade(options, resolved->credentials, resolved->source, roots);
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
    // A closed pipe on standard output or error (`| head -2`): the write fails with EPIPE and
    // the tool stops its runs on the wire, instead of being killed between two bytes of a block.
    ::signal(SIGPIPE, SIG_IGN);
    // A fleet holds a descriptor or two per upgrade in flight: the soft limit (often 1024, in
    // some services 64) goes up to what the hard limit allows.
    if (rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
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
