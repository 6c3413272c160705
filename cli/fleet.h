// quillmere-cli --fleet: one image into many readers, wave by wave, up to --jobs at once.
//
// Each reader's upgrade is the normal engine run, with its own DeviceLink and its own front end,
// handed a job that shares the one image read at the start; a wave's runs go on one thread's poll
// loop. The runs share nothing else but the fleet's board (progress, counts, output): its
// counters are atomics, the rest is under the board's mutex, and the journal's appends are under
// a lock of their own.
#pragma once

#include <cstdio>
#include <string>

#include "cli/credentials_source.h"
#include "cli/options.h"
#include "upgrade/credentials.h"

namespace quill::cli {

// Runs the fleet the options describe (or, with --dry-run, only probes its readers). Returns the
// exit status: 0 every reader upgraded (or skipped, or left by a pause), 1 any failed or was not
// started, 2 a bad fleet file, journal, trace folder or firmware file, 130/143 interrupted. `source` says where the credentials came from (the JSON summary says it
// too, and a refusal's reason names a built-in password). `out` and `err` are standard output
// and error.
int RunFleet(const Options& options, const UpgradeCredentials& credentials,
             const CredentialsSource& source, const DiscoveryRoots& roots, std::FILE* out,
             std::FILE* err);

}  // namespace quill::cli
