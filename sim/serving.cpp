/*
 * Decides whether another session is due and, after each session, prints its summary and saves a
 * complete image.
 */
#include "sim/serving.h"

#include "sim/image_file.h"
#include "sim/report.h"
#include "sim/stop.h"

namespace sim {

bool MoreSessions(const Options& options, long served) {
    return g_stop == 0 && (options.sessions == 0 || served < options.sessions);
}

bool FinishSession(const Options& options, const std::string& savePath, const SessionResult& result,
                   long number, const std::string& suffix) {
    bool good = result.complete();
    // A failed save counts as a failure, and the summary prints either way.
    if (good && !savePath.empty() && !SaveImage(savePath, result)) {
        good = false;
    }
    PrintLine(result.Summary(number, options.flavour) + suffix);
    return good;
}

}  // namespace sim
