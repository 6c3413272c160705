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

#include "cli/credentials_prompt.h"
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

void Error(const std::string& text) {
    std::fprintf(stderr, "quillmere-cli: %s\n", text.c_str());
    std::fflush(stderr);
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
        if (!trace.Open(*options.trace, &why)) {
            Error(why);
            return kExitUsage;
        }
        trace.Note(
            "quillmere-cli link trace: ms since the link opened, > tool to reader, < reader to "
            "tool, byte count, bytes; ** stands for a password byte or the frame's check byte");
        trace.Note(DescribeLink(options.link));
    }

    const bool live = ::isatty(STDERR_FILENO) == 1;
    TerminalFrontEnd frontEnd(options.firmware, options.link, stderr, live, !options.quiet);
    DeviceLink link(frontEnd);  // the CLI's one link
    if (options.trace) {
        frontEnd.SetTrace(&trace);
        link.SetTap(&trace);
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
