// The CLI's own formats without a reader: the image's SHA-256 against known answers, the JSON
// form scripts read (written and read back), and the columns the fleet's table gives a name.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <map>
#include <string>

#include "cli/display_width.h"
#include "cli/fleet_journal.h"
#include "cli/fleet_summary.h"
#include "cli/json.h"
#include "cli/reader_outcome.h"
#include "cli/sha256.h"

namespace quill::testing {
namespace {

std::string Sha(const std::string& text) {
    return cli::Sha256Hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

struct ShaCase {
    const char* name;
    std::string message;
    const char* digest;
};

void PrintTo(const ShaCase& c, std::ostream* os) {
    *os << c.name;
}

class Sha256Answers : public ::testing::TestWithParam<ShaCase> {};

// FIPS 180-4's examples (NIST CSRC) and messages whose padding falls on each side of a block's
// end: 55 bytes leave room for the length in the last block, 56 do not, 64 fill it exactly.
TEST_P(Sha256Answers, MatchTheKnownDigest) {
    EXPECT_EQ(Sha(GetParam().message), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    Nist, Sha256Answers,
    ::testing::Values(
        ShaCase{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        ShaCase{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        ShaCase{"two_blocks_448_bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        ShaCase{"two_blocks_896_bits",
                "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
                "klmnopqrlmnopqrsmnopqrstnopqrstu",
                "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        ShaCase{"million_a", std::string(1000000, 'a'),
                "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        ShaCase{"a_55", std::string(55, 'a'),
                "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        ShaCase{"a_56", std::string(56, 'a'),
                "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        ShaCase{"a_63", std::string(63, 'a'),
                "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        ShaCase{"a_64", std::string(64, 'a'),
                "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        ShaCase{"a_65", std::string(65, 'a'),
                "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        ShaCase{"a_119", std::string(119, 'a'),
                "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        ShaCase{"a_120", std::string(120, 'a'),
                "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"}),
    [](const auto& p) { return std::string(p.param.name); });

// The outcome line exactly as scripts have read it: member order, seconds to the millisecond,
// escapes, and a member added after the outcome's own.
TEST(JsonForm, OutcomeLineKeepsItsBytes) {
    cli::ReaderOutcome o{.status = "Upgrade Fail",
                         .ok = false,
                         .reason = "a\"b\\\x01\x7f\b\f caf\xe9",
                         .imageBytes = 75776,
                         .acknowledgedBytes = 1024,
                         .blockSize = 1024,
                         .seconds = 1.5};
    EXPECT_EQ(cli::FormatJson(o),
              "{\"status\":\"Upgrade Fail\",\"ok\":false,\"reason\":\"a\\\"b\\\\\\u0001\\u007f"
              "\\u0008\\u000c caf\\ufffd\",\"image_bytes\":75776,\"acknowledged_bytes\":1024,"
              "\"block_size\":1024,\"seconds\":1.500}");
    cli::Json line = cli::OutcomeJson({.status = "Upgrade successful", .ok = true, .seconds = 0});
    line["back"] = "back after 3 s";
    EXPECT_EQ(cli::DumpJson(line),
              "{\"status\":\"Upgrade successful\",\"ok\":true,\"reason\":\"\",\"image_bytes\":0,"
              "\"acknowledged_bytes\":0,\"block_size\":0,\"seconds\":0.000,"
              "\"back\":\"back after 3 s\"}");
    EXPECT_EQ(cli::DumpJson(cli::Json{{"a", cli::Json::array({1, nullptr, "x"})}, {"b", -2}}),
              "{\"a\":[1,null,\"x\"],\"b\":-2}");
}

// A journal line and the fleet's summary lines, member for member as scripts and the next run
// read them: a target that is not UTF-8 keeps its bytes in "target_hex", the members that only
// some runs have come where they always came.
TEST(JsonForm, FleetLinesKeepTheirBytes) {
    const cli::FleetReader reader{.target = "/dev/ttyUSB\xff", .name = "dock", .wave = 2};
    const std::string sha(64, 'a');
    const cli::FleetRecord record{.reader = &reader,
                                  .outcome = {.result = cli::ReaderResult::Upgraded,
                                              .status = "Upgrade successful",
                                              .ok = true,
                                              .imageBytes = 75776,
                                              .acknowledgedBytes = 75776,
                                              .blockSize = 1024,
                                              .seconds = 12.25,
                                              .back = {cli::BackResult::Back, 12.4}},
                                  .attempts = 2,
                                  .began = 0.25,
                                  .ended = 12.5,
                                  .time = "2026-12-16T17:02:03.123Z",
                                  .trace = "t/1.txt"};
    EXPECT_EQ(cli::FormatFleetRecord(record, sha),
              "{\"target\":\"/dev/ttyUSB\\ufffd\",\"target_hex\":\"2f6465762f747479555342ff\","
              "\"name\":\"dock\",\"wave\":2,\"result\":\"upgraded\",\"sha256\":\"" +
                  sha +
                  "\",\"status\":\"Upgrade successful\",\"ok\":true,\"reason\":\"\","
                  "\"image_bytes\":75776,\"acknowledged_bytes\":75776,\"block_size\":1024,"
                  "\"seconds\":12.250,\"attempts\":2,\"began_s\":0.250,\"ended_s\":12.500,"
                  "\"time\":\"2026-12-16T17:02:03.123Z\",\"back\":\"back after 12 s\","
                  "\"trace\":\"t/1.txt\"}");
    const cli::FleetReader plain{.target = "127.0.0.1:4001", .name = "127.0.0.1:4001"};
    const cli::FleetRecord skipped{.reader = &plain,
                                   .outcome = {.result = cli::ReaderResult::Skipped,
                                               .reason = "upgraded at 2026-12-16T17:02:03.123Z"}};
    EXPECT_EQ(cli::FormatFleetRecord(skipped, sha),
              "{\"target\":\"127.0.0.1:4001\",\"name\":\"127.0.0.1:4001\",\"wave\":1,"
              "\"result\":\"skipped\",\"sha256\":\"" +
                  sha +
                  "\",\"status\":\"\",\"ok\":false,\"reason\":\"upgraded at "
                  "2026-12-16T17:02:03.123Z\",\"image_bytes\":0,\"acknowledged_bytes\":0,"
                  "\"block_size\":0,\"seconds\":0.000,\"attempts\":0,\"began_s\":0.000,"
                  "\"ended_s\":0.000,\"time\":\"\"}");

    const cli::Json extra{{"user_source", "--user"}, {"credentials", "x"}};
    const cli::FleetCounts paused{
        .readers = 3, .upgraded = 1, .failed = 1, .skipped = 1, .pausedAfterWave = 1};
    EXPECT_EQ(cli::DumpJson(cli::FleetSummaryJson(paused, sha, 3, false, extra)),
              "{\"summary\":true,\"sha256\":\"" + sha +
                  "\",\"readers\":3,\"upgraded\":1,\"failed\":1,\"unconfirmed\":0,"
                  "\"skipped\":1,\"not_started\":0,\"not_back\":0,\"interrupted\":false,"
                  "\"journal_complete\":true,\"paused_after_wave\":1,\"ok\":false,"
                  "\"seconds\":3.000,\"user_source\":\"--user\",\"credentials\":\"x\"}");
    const cli::FleetCounts dry{.readers = 2, .dryRun = true, .reachable = 2};
    EXPECT_EQ(cli::DumpJson(cli::FleetSummaryJson(dry, sha, 0.0625, true, cli::Json::object())),
              "{\"summary\":true,\"dry_run\":true,\"sha256\":\"" + sha +
                  "\",\"readers\":2,\"reachable\":2,\"unreachable\":0,\"skipped\":0,"
                  "\"not_started\":0,\"interrupted\":true,\"ok\":false,\"seconds\":0.062}");
}

// What the journal's reader takes from a line: strings unescaped (U+FFFD, a surrogate pair, a
// NUL), every other value as it was written; and what it passes over.
TEST(JsonForm, FlatObjectsReadBackAsWritten) {
    std::map<std::string, std::string> m;
    ASSERT_TRUE(cli::ParseFlatJson(
        " {\"t\":\"a\\ufffd\\ud83d\\ude80\\u0000\\/\\n\",\"ok\":true,\"s\":1.500,\"n\":-3,"
        "\"z\":null}\t",
        m));
    EXPECT_EQ(m.at("t"), std::string("a\xEF\xBF\xBD\xF0\x9F\x9A\x80\0/\n", 11));
    EXPECT_EQ(m.at("ok"), "true");
    EXPECT_EQ(m.at("s"), "1.500");
    EXPECT_EQ(m.at("n"), "-3");
    EXPECT_EQ(m.at("z"), "null");
    ASSERT_TRUE(cli::ParseFlatJson("{}", m));
    EXPECT_TRUE(m.empty());
    for (const char* bad :
         {"", "{\"target\":\"127.0.0.1:4001\",\"ok\":tr", "{\"a\":1}{", "{\"a\":{\"b\":1}}",
          "{\"a\":[1]}", "[1]", "\"a\"", "{\"a\":1,}", "{\"a\":\"\\x\"}"}) {
        EXPECT_FALSE(cli::ParseFlatJson(bad, m)) << bad;
    }
    // What the writer writes, the reader reads back to the same text (invalid bytes as U+FFFD).
    cli::Json written{{"name", "東京 \"q\" \x01"}, {"bad", "caf\xe9"}};
    ASSERT_TRUE(cli::ParseFlatJson(cli::DumpJson(written), m));
    EXPECT_EQ(m.at("name"), "東京 \"q\" \x01");
    EXPECT_EQ(m.at("bad"), "caf\xEF\xBF\xBD");
}

struct WidthCase {
    const char* name;
    std::string text;
    std::size_t columns;
};

void PrintTo(const WidthCase& c, std::ostream* os) {
    *os << c.name;
}

class Widths : public ::testing::TestWithParam<WidthCase> {};

// The process's own locale is "C" here, as under cron: the widths are a UTF-8 terminal's all
// the same. A byte that is not UTF-8 takes one column, as it takes one U+FFFD in the JSON.
TEST_P(Widths, AsAUtf8TerminalShowsThem) {
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    EXPECT_EQ(cli::DisplayWidth(GetParam().text), GetParam().columns);
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C") << "the process's locale is left alone";
}

INSTANTIATE_TEST_SUITE_P(Table, Widths,
                         ::testing::Values(WidthCase{"ascii", "reader-1", 8},
                                           WidthCase{"cjk", "東京-倉庫", 9},
                                           WidthCase{"hangul", "\xEA\xB0\x80", 2},
                                           WidthCase{"emoji", "\xF0\x9F\x9A\x80", 2},
                                           WidthCase{"combining", "e\xCC\x81", 1},
                                           WidthCase{"zero_width_space",
                                                     "a\xE2\x80\x8B"
                                                     "b",
                                                     2},
                                           WidthCase{"latin", "caf\xC3\xA9", 4},
                                           WidthCase{"lead_f5_to_ff", "\xF5\x80\x80\xFF", 4},
                                           WidthCase{"overlong", "\xC0\xAF", 2},
                                           WidthCase{"surrogate", "\xED\xA0\x80", 3},
                                           WidthCase{"cut_short", "a\xE6\x9D", 3}),
                         [](const auto& p) { return std::string(p.param.name); });

// A lead byte F5-FF begins no character: the view does not swallow the bytes after it (it once
// took them for a three-byte character), and JsonString shows each as U+FFFD.
TEST(Widths, InvalidLeadBytesAreOneColumnAsInTheJson) {
    const std::string text =
        "\xF8"
        "ab";
    EXPECT_EQ(cli::JsonString(text), "\"\\ufffdab\"");
    EXPECT_EQ(cli::DisplayWidth(text), 3u);
    EXPECT_EQ(cli::Fit(text, 3), text);
    EXPECT_EQ(cli::Fit("東京倉庫", 5), "東京~");
    EXPECT_EQ(cli::Fit("東京倉庫", 6), "東京~ ");  // the wide 倉 does not fit in one column
    EXPECT_EQ(cli::Fit("東京", 6), "東京  ");
    EXPECT_EQ(cli::Clip("東京倉庫", 5), "東京");
}

}  // namespace
}  // namespace quill::testing
