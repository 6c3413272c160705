// quillmere-reader-sim: a simulated reader on loopback TCP (sim/tcp_server.h) or a pty
// (sim/pty_server.h).
//
// Standard output carries one readiness line per reader and then one summary line per session;
// diagnostics go to standard error. Exit status: 0 when every session served ended with a
// complete image, 1 otherwise (or when the transport cannot be set up), 2 for a bad command line.
#include <cstdio>
#include <string>

#include "sim/image_file.h"
#include "sim/options.h"
#include "sim/pty_server.h"
#include "sim/stop.h"
#include "sim/tcp_server.h"

int main(int argc, char** argv) {
    std::string error;
    const auto options = sim::ParseOptions(argc, argv, &error);
    if (!options) {
        std::fprintf(stderr, "quillmere-reader-sim: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(sim::UsageText(), stdout);
        return 0;
    }
    if (!options->saveFile.empty() && !sim::CheckSaveFolder(options->saveFile, &error)) {
        std::fprintf(stderr, "quillmere-reader-sim: %s\n", error.c_str());
        return 2;
    }
    sim::InstallSignals();
    return options->tcp ? sim::ServeTcp(*options) : sim::ServePty(*options);
}
