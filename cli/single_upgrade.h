// quillmere-cli's single upgrade: one reader, the terminal front end, one outcome on standard
// output (text or one JSON object), the reason on standard error.
#pragma once

#include "cli/credentials_source.h"
#include "cli/options.h"
#include "cli/reader_outcome.h"
#include "upgrade/credentials.h"

namespace quill::cli {

// Runs the upgrade the options describe; returns the exit status (0, 1, 2, 3, or 130/143 when
// SIGINT or SIGTERM cancelled it). `source` says where the credentials came from.
int RunSingleUpgrade(const Options& options, const UpgradeCredentials& credentials,
                     const CredentialsSource& source, const DiscoveryRoots& roots);

// Prints `outcome` as the one line of standard output: its text, or the JSON object.
void PrintOutcome(bool json, const ReaderOutcome& outcome);

}  // namespace quill::cli
