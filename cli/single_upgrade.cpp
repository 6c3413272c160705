#include "cli/single_upgrade.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/engine_run.h"
#include "cli/interrupt.h"
#include "cli/serial_diagnostics.h"
#include "cli/sha256.h"
#include "cli/terminal_front_end.h"
#include "cli/trace.h"
#include "cli/trace_dir.h"
#include "cli/wait_back.h"
#include "link/device_link.h"
#include "link/poll_loop.h"
#include "link/serial_names.h"
#include "link/serial_port.h"

namespace quill::cli {
namespace {

void Error(const std::string& text) {
    std::fprintf(stderr, "quillmere-cli: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace

void PrintOutcome(bool json, const ReaderOutcome& outcome) {
    if (json) {
        std::printf("%s\n", FormatJson(outcome).c_str());
    } else if (!outcome.status.empty()) {
        std::printf("%s\n", outcome.status.c_str());
    }
    std::fflush(stdout);
}

int RunSingleUpgrade(const Options& options, const UpgradeCredentials& credentials,
                     const CredentialsSource& source, const DiscoveryRoots& roots) {
    std::string why;
    LinkTrace trace;
    if (options.trace) {
        if (!trace.Prepare(*options.trace, options.firmware, &why)) {
            PrintOutcome(options.json, ArgumentErrorOutcome(why));
            Error(why);
            return kExitUsage;
        }
        trace.Note(DescribeLink(options.link));
    }

    const bool live = ::isatty(STDERR_FILENO) == 1;
    TerminalFrontEnd frontEnd(stderr, live, !options.quiet);
    DeviceLink link(frontEnd);  // the CLI's one link
    link.SetTap(&frontEnd);     // it watches for a silent reader and feeds the trace
    if (options.trace) {
        frontEnd.SetTrace(&trace);
    }
    // Where the credentials came from, said once, when the link is about to be opened; --quiet
    // keeps standard error to messages and reasons.
    if (!options.quiet) {
        for (std::string& line : CredentialsLines(source)) {
            frontEnd.AddLinkNotice(std::move(line));
        }
    }
    if (IsSerial(options.link.mode)) {
        frontEnd.AddLinkNotice(LatencyWarning(SerialDevicePath(options.link.portName), roots));
    }
    // The image is read once, before anything is opened; the run is handed its bytes.
    const ImageLoad loaded = LoadImage(options.firmware, [] { return InterruptRequested(); });
    ReaderOutcome run;
    // --sha256: an image that is not the one meant is refused before the link is opened.
    Refusal mismatch;
    if (loaded.ok() && options.sha256) {
        mismatch = Sha256Mismatch(
            Sha256Hex(loaded.image.data(), static_cast<std::size_t>(loaded.image.size())),
            *options.sha256);
    }
    if (mismatch) {
        run = ArgumentErrorOutcome(*mismatch);
        run.result = ReaderResult::Failed;
        run.status = kTextFileBad;
        run.exitStatus = kExitUsage;
    } else if (loaded.ok()) {
        frontEnd.BeforeLink();
        const UpgradeJob job{loaded.image, options.link, credentials};
        // The one run goes on the same poll loop as a fleet's runs, on this thread.
        auto body = [&] {
            run = RunEngineJob(job, frontEnd, link, &frontEnd, RefusalNote(source));
        };
        PollLoop loop(kRunStackBytes);
        if (loop.Spawn(body)) {
            loop.Run();
        } else {
            body();  // no stack for it: the run waits on this thread's own poll()
        }
    } else {
        run = ImageLoadOutcome(loaded);
    }
    // --wait-back: the outcome is printed once the reader is back (or the time ran out), so a
    // script's next step finds it up again.
    if (run.ok && options.waitBackMs > 0) {
        if (IsSerial(options.link.mode)) {
            Error("--wait-back: a serial reader is not probed");
            run.back.result = BackResult::NotProbed;
        } else {
            if (!options.quiet) {
                char text[96];
                std::snprintf(text, sizeof text,
                              "waiting up to %.1f s for the reader to restart and come back",
                              options.waitBackMs / 1000.0);
                Error(text);
            }
            run.back = WaitForReaderBack(
                options.link, options.waitBackMs, [] { return InterruptRequested(); },
                StopWakeFd(false));
            if (run.back.failed()) {
                run.result = ReaderResult::NotBack;
            }
            Error("the reader: " + BackText(run.back));
        }
    }
    if (options.json && run.back.result != BackResult::NotWaited) {
        Json line = OutcomeJson(run);
        line["back"] = BackText(run.back);
        std::printf("%s\n", DumpJson(line).c_str());
        std::fflush(stdout);
    } else {
        PrintOutcome(options.json, run);
    }
    if (!run.ok) {
        Error(run.reason);
    }
    if (options.trace && !run.imageUnread) {
        trace.Note("outcome: " + run.status);
        if (!run.reason.empty()) {
            trace.Note("reason: " + run.reason);
        }
        trace.Finish();
        if (trace.writeError() != 0) {
            Error("the trace file " + *options.trace + " could not be written: " +
                  std::strerror(trace.writeError()) + " (the upgrade went on without it)");
        }
        if (const long lost = trace.lostLines(); lost > 0) {
            Error("the trace file " + *options.trace + " could not keep up: " +
                  std::to_string(lost) + (lost == 1 ? " line was" : " lines were") +
                  " lost (the upgrade went on without them)");
        }
    }
    // A run that ended well stays a success even when a signal came just after it (or during
    // the wait for the reader to come back); a reader not back is a failure.
    if (run.result == ReaderResult::NotBack) {
        return kExitFailed;
    }
    return run.ok ? kExitOk : InterruptExitStatus(run.exitStatus);
}

}  // namespace quill::cli
