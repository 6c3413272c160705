// The truth of every success: whole upgrade runs on an in-memory line against an honest reader
// whose timing and line the input chooses (fuzz/truth_run.h), over both transports. Checked for
// every input: "Upgrade successful" only when the reader holds the whole image and has
// acknowledged an EOT that came after it; and a prompt reader on a clean line always succeeds.
#include <cstdint>

#include "fuzz/sender_checks.h"
#include "fuzz/truth_run.h"

namespace {

quill::fuzz::TruthBench& TheBench() {
    static quill::fuzz::TruthBench bench;
    return bench;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheBench();  // before the first input, so that no input's run pays for it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const quill::fuzz::TruthRun run = TheBench().Run(std::span<const std::uint8_t>(data, size));
    if (run.report.ok()) {
        QUILL_CHECK(run.readerHoldsWhole && run.imageMatches);
    }
    QUILL_CHECK(run.report.ok() || run.perturbed);
    return 0;
}
