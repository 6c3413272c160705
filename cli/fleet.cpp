#include "cli/fleet.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "cli/engine_run.h"
#include "cli/fleet_dry_run.h"
#include "cli/fleet_file.h"
#include "cli/fleet_journal.h"
#include "cli/fleet_run.h"
#include "cli/fleet_view.h"
#include "cli/interrupt.h"
#include "cli/sha256.h"
#include "cli/trace.h"
#include "cli/trace_dir.h"
#include "upgrade/upgrade_job.h"

namespace quill::cli {
namespace {

// What the JSON summary says of the credentials: where the user name and the password came
// from, what kept the keyring from answering, and the line standard error shows of them.
Json CredentialsJson(const CredentialsSource& s) {
    const std::string advice = KeyringAdvice(s);
    return Json{
        {"user_source", UserSourceName(s.user)},
        {"password_source", PasswordSourceName(s.password)},
        {"keyring_problem", s.keyringProblem ? SettingsText(*s.keyringProblem) : std::string()},
        {"credentials", DescribeCredentials(s) + (advice.empty() ? "" : "; " + advice)}};
}

void PrintEarlyError(bool json, std::FILE* out, std::FILE* err, const std::string& status,
                     const std::string& reason) {
    ReaderOutcome outcome = ArgumentErrorOutcome(reason);
    outcome.status = status;
    if (json) {
        std::fprintf(out, "%s\n", FormatJson(outcome).c_str());
    } else if (!status.empty()) {
        std::fprintf(out, "%s\n", status.c_str());
    }
    std::fflush(out);
    std::fprintf(err, "quillmere-cli: %s\n", reason.c_str());
    std::fflush(err);
}

// Descriptors one upgrade in flight may hold at once: its line, a look-up or wait-back probe
// still ending, and its journal line's wake-up.
constexpr long kDescriptorsPerJob = 3;
// Descriptors the fleet holds besides its runs' (the loop, the wake-ups, the output's thread).
constexpr long kDescriptorsSpare = 16;

// How many of `jobs` upgrades fit under the descriptor limit, with the descriptors open now.
int JobsThatFit(int jobs) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return jobs;
    }
    long open = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(fds)) {
            open += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(fds);
    }
    const long room = static_cast<long>(files.rlim_cur) - open - kDescriptorsSpare;
    return static_cast<int>(std::clamp(room / kDescriptorsPerJob, 1L, static_cast<long>(jobs)));
}

}  // namespace

int RunFleet(const Options& options, const UpgradeCredentials& credentials,
             const CredentialsSource& source, const DiscoveryRoots& roots, std::FILE* out,
             std::FILE* err) {
    // The fleet file first: a bad line stops everything before any file or link is touched.
    FleetParse fleet =
        LoadFleet(options.fleetFile, options.link.baudIndex, roots, StopWakeFd(false));
    if (fleet.stopped) {  // while a pipe's writer took its time: nothing is opened
        PrintEarlyError(options.json, out, err, kTextFail, "interrupted before anything was sent");
        return InterruptExitStatus(kExitFailed);
    }
    if (!fleet.errors.empty()) {
        std::string all;
        for (const std::string& e : fleet.errors) {
            std::fprintf(err, "quillmere-cli: %s\n", e.c_str());
            all += (all.empty() ? "" : "; ") + e;
        }
        std::fprintf(err, "quillmere-cli: the fleet file has %zu fault%s; nothing was sent\n",
                     fleet.errors.size(), fleet.errors.size() == 1 ? "" : "s");
        if (options.json) {
            std::fprintf(out, "%s\n", FormatJson(ArgumentErrorOutcome(all)).c_str());
        }
        std::fflush(out);
        std::fflush(err);
        return kExitUsage;
    }

    if (options.pauseAfterWave >= fleet.waves) {
        const std::string why = "--pause-after-wave " + std::to_string(options.pauseAfterWave) +
                                ": the fleet file has " + std::to_string(fleet.waves) + " wave" +
                                (fleet.waves == 1 ? "" : "s") + ", so no wave comes after it";
        PrintEarlyError(options.json, out, err, "", why);
        return kExitUsage;
    }

    // The image, read once; every reader's job shares these bytes, so a change of the file on
    // disk during the fleet changes nothing that is sent.
    ImageLoad loaded = LoadImage(options.firmware, [] { return InterruptRequested(); });
    const FirmwareLoad& load = loaded.load;
    if (loaded.readFailed()) {
        PrintEarlyError(options.json, out, err, kTextFileBad,
                        DescribeFailure(OutcomeOfImageLoad(loaded)));
        return kExitUsage;
    }
    if (load.check == FileCheck::Stopped) {  // a stop before any link opens opens none
        PrintEarlyError(options.json, out, err, kTextFail, "interrupted before anything was sent");
        return InterruptExitStatus(kExitFailed);
    }
    if (load.check != FileCheck::Ok) {
        UpgradeReport report;
        report.step = load.check == FileCheck::TooLarge ? UpgradeStep::FileTooLarge
                                                        : UpgradeStep::FileCannotOpen;
        report.fileCheck = load.check;
        report.osError = load.osError;
        PrintEarlyError(options.json, out, err,
                        load.check == FileCheck::TooLarge ? kTextFileLarge : kTextFileBad,
                        DescribeFailure(report));
        return kExitUsage;
    }
    const FirmwareBytes image = std::move(loaded.image);
    const std::string sha256 = Sha256Hex(image.data(), static_cast<std::size_t>(image.size()));
    if (options.sha256) {
        if (const auto mismatch = Sha256Mismatch(sha256, *options.sha256)) {
            PrintEarlyError(options.json, out, err, kTextFileBad, *mismatch);
            return kExitUsage;
        }
    }

    // --trace-dir: the folder, and every trace file the fleet may write (each attempt of each
    // reader), are checked before anything is sent; nothing that is not a trace is overwritten.
    if (options.traceDir) {
        Refusal refusal = CheckTraceDir(*options.traceDir);
        const std::vector<std::string> stems = TraceStems(fleet.readers);
        for (std::size_t i = 0; i < stems.size() && !refusal; ++i) {
            for (int attempt = 1; attempt <= options.retries + 1 && !refusal; ++attempt) {
                LinkTrace trace;
                if (std::string why; !trace.Prepare(TracePath(*options.traceDir, stems[i], attempt),
                                                    options.firmware, &why)) {
                    refusal = std::move(why);
                }
            }
        }
        if (refusal) {
            PrintEarlyError(options.json, out, err, "", *refusal);
            return kExitUsage;
        }
    }

    FleetJournal journal;
    // A dry run creates no journal: one that does not exist yet skips nobody.
    const bool journalMissing = options.journal && options.dryRun &&
                                ::access(options.journal->c_str(), F_OK) != 0 && errno == ENOENT;
    if (options.journal && !journalMissing) {
        std::string why;
        if (!journal.Open(*options.journal, {options.firmware, options.fleetFile}, &why)) {
            PrintEarlyError(options.json, out, err, "", why);
            return kExitUsage;
        }
        if (journal.damagedLines() > 0) {
            std::fprintf(
                err,
                "quillmere-cli: %d line%s of the journal %s could not be read and %s passed over\n",
                journal.damagedLines(), journal.damagedLines() == 1 ? "" : "s",
                options.journal->c_str(), journal.damagedLines() == 1 ? "was" : "were");
        }
    }

    // Where the credentials came from, once everything is checked and before anything is sent
    // (a dry run says it even with --quiet: it is one of the things it checks).
    if (!options.quiet || options.dryRun) {
        for (const std::string& line : CredentialsLines(source)) {
            std::fprintf(err, "quillmere-cli: %s\n", line.c_str());
        }
        std::fflush(err);
    }
    // Runs that would fail for want of a descriptor would spend the failure budget: fewer run
    // at once instead, said before the first wave.
    Options fitted = options;
    fitted.jobs = JobsThatFit(options.jobs);
    if (fitted.jobs < options.jobs) {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        std::fprintf(err,
                     "quillmere-cli: --jobs %d does not fit in the open-file limit of %llu "
                     "(ulimit -n); running %d upgrades at once\n",
                     options.jobs, static_cast<unsigned long long>(files.rlim_cur), fitted.jobs);
        std::fflush(err);
    }
    FleetViewMode mode;
    mode.json = options.json;
    mode.progress = !options.quiet;
    mode.live = ::isatty(::fileno(err)) == 1 && !OutcomesMayShareTheTerminal(out);
    mode.summaryExtra = CredentialsJson(source);
    FleetView view(mode, out, err);
    view.Image(options.firmware, load.length, sha256);
    if (options.dryRun) {
        if (journalMissing) {
            view.Note("the journal " + *options.journal +
                      " does not exist yet; no reader would be skipped");
        }
        if (options.traceDir) {
            view.Note("traces would go into " + *options.traceDir);
        }
        return RunDryRun(fitted, fleet.readers,
                         options.journal && !journalMissing ? &journal : nullptr, sha256, view);
    }
    detail::Fleet run(fitted, credentials, RefusalNote(source), std::move(fleet.readers),
                      fleet.waves, image, sha256, view, options.journal ? &journal : nullptr);
    return run.Run();
}

}  // namespace quill::cli
