// "Upgrade successful" only when it is true, whatever an honest reader and its line do with time:
// whole runs on simulated time against the honest reader (testkit/honest_reader.h), the cases of
// a doubled ask, a doubled answer, an ask that crosses block 1, an answer held past the read
// limit, a block lost or damaged, over TCP, a fast serial line and serial lines paced at 9600 and
// 115200 baud; each once with a reader that accepts the end and once with one that refuses it.
// The truth fuzz target (fuzz/truth_fuzz.cpp) runs the same checks on arbitrary inputs; its seeds
// and any input it ever found run here too.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/truth_run.h"

namespace quill::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The exchange as the link saw it, for the failure message.
class Exchange final : public LinkTap {
  public:
    explicit Exchange(MemoryLine& line) : line_(line) {}
    void OnBytes(bool toReader, const std::uint8_t* bytes, int count) override {
        Line(toReader ? '>' : '<', bytes, count);
    }
    void OnDropped(const std::uint8_t* bytes, int count) override { Line('x', bytes, count); }
    const std::string& text() const { return text_; }

  private:
    void Line(char way, const std::uint8_t* bytes, int count) {
        char head[64];
        const double ms =
            std::chrono::duration<double, std::milli>(line_.Now() - MemoryLine::Epoch()).count();
        std::snprintf(head, sizeof head, "%10.3f %c %d", ms, way, count);
        text_ += head;
        for (int i = 0; i < count && i < 4; ++i) {
            std::snprintf(head, sizeof head, " %02x", bytes[i]);
            text_ += head;
        }
        text_ += count > 4 ? " ...\n" : "\n";
    }
    MemoryLine& line_;
    std::string text_;
};

fuzz::TruthBench& Bench() {
    static fuzz::TruthBench bench;
    return bench;
}

// Runs `input` and checks the truth of its outcome; returns the run.
fuzz::TruthRun Check(const Bytes& input, int refuseEnds = 0) {
    fuzz::TruthBench& bench = Bench();
    Exchange exchange(bench.line());
    const fuzz::TruthRun run = bench.Run(input, &exchange, refuseEnds);
    if (run.report.ok()) {
        EXPECT_TRUE(run.readerHoldsWhole && run.imageMatches)
            << "a success the reader does not bear out:\n"
            << exchange.text();
    }
    EXPECT_TRUE(run.report.ok() || run.perturbed)
        << "a prompt reader on a clean line failed: " << DescribeFailure(run.report) << "\n"
        << exchange.text();
    return run;
}

struct Line {
    const char* name;
    std::uint8_t bits;  // the input's line byte
};
constexpr Line kLines[] = {
    {"tcp", 0x00},
    {"tcp_400ms_each_way", 0xC0},
    {"serial_fast", 0x01 | (4 << 3)},
    {"serial_paced_9600", 0x05 | (0 << 3)},
    {"serial_paced_115200", 0x05 | (4 << 3)},
};

struct Timing {
    const char* name;
    Bytes decisions;  // the frame's, then one a block (three blocks), then the EOT's
};
// Blocks: bits 0-1 the action (1 lost, 2 damaged, 3 answered twice), bits 2-4 a hold (5: 950 ms,
// 6: 1100 ms, 7: 3500 ms). The frame: bit 0 the ask sent twice, bits 1-2 asks every 300 ms,
// 1 s or 3.5 s. Decisions run out after the third block: from then on the reader answers at once.
const std::vector<Timing>& Timings() {
    static const std::vector<Timing> t = {
        {"prompt", {0, 0, 0, 0}},
        {"ask_sent_twice", {0x01, 0, 0, 0}},
        {"asks_every_300ms", {0x02, 0, 0, 0}},
        {"block_2_answered_twice", {0, 0, 0x03, 0}},
        {"last_block_answered_twice", {0, 0, 0, 0x03}},
        {"every_block_answered_twice", {0, 0x03, 0x03, 0x03}},
        {"block_2_held_1100ms", {0, 0, 6 << 2, 0}},
        {"block_2_held_3500ms", {0, 0, 7 << 2, 0}},
        {"block_1_held_3500ms_answered_twice", {0, (7 << 2) | 3, 0, 0}},
        {"first_block_lost", {0, 0x01, 0, 0}},
        {"first_block_lost_asks_every_300ms", {0x02, 0x01, 0, 0}},
        {"block_2_damaged", {0, 0, 0x02, 0}},
    };
    return t;
}

struct Case {
    Line line;
    Timing timing;
    bool refuseEnd;
};

class TruthTable : public ::testing::TestWithParam<Case> {};

TEST_P(TruthTable, SuccessOnlyWhenTheReaderHoldsTheImageAndAcknowledgedTheEnd) {
    const Case& c = GetParam();
    Bytes input = {0x08, 0x00, c.line.bits};  // 2049 bytes: three CRC blocks, seventeen short
    input.insert(input.end(), c.timing.decisions.begin(), c.timing.decisions.end());
    // A reader that refuses the end refuses every EOT the tool may send.
    const fuzz::TruthRun run = Check(input, c.refuseEnd ? 20 : 0);
    EXPECT_EQ(run.report.ok(), !c.refuseEnd) << DescribeFailure(run.report);
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const Line& line : kLines) {
        for (const Timing& timing : Timings()) {
            cases.push_back({line, timing, false});
            cases.push_back({line, timing, true});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, TruthTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.line.name) + "_" +
                                    param.param.timing.name +
                                    (param.param.refuseEnd ? "_end_refused" : "_end_accepted");
                         });

// The fuzz target's seeds and every input it found: each one's outcome is true.
TEST(TruthCorpus, EveryKeptInputEndsTruly) {
    const std::filesystem::path dir = std::filesystem::path(QUILLMERE_SOURCE_DIR) / "fuzz" /
                                      "corpus" / "truth_fuzz";
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        Check(input);
        ++count;
    }
    EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace quill::test
