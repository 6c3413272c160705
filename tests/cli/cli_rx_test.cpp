// The CLI against an XMODEM receiver no one here wrote: lrzsz's rx behind rx_shim, which
// answers the upgrade request and then hands the connection to rx.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "support.h"

namespace quill::testing {
namespace {

struct RxCase {
    const char* name;
    bool crc;  // rx -c asks with 'C' (1024-byte blocks); without it, NAK (128-byte blocks)
    std::size_t size;
};

void PrintTo(const RxCase& c, std::ostream* os) {
    *os << c.name;
}

class RxInterop : public ::testing::TestWithParam<RxCase> {};

TEST_P(RxInterop, ImageArrivesWholeWithOnlyPaddingAfterIt) {
    const RxCase& c = GetParam();
    if (::access(QUILLMERE_RX_PATH, X_OK) != 0) {
        GTEST_SKIP() << "lrzsz's rx is not installed (scripts/setup installs it)";
    }
    TempDir dir;
    const Bytes image = Pattern(c.size, static_cast<std::uint32_t>(c.size));
    WriteFile(dir / "fw.bin", image);
    const std::string received = dir / "received.bin";

    SpawnOptions shimOptions{.argv = {ShimPath(), QUILLMERE_RX_PATH}};
    if (c.crc) {
        shimOptions.argv.push_back("-c");
    }
    // rx takes relative names only (restricted mode): it runs in the test's folder.
    shimOptions.argv.insert(shimOptions.argv.end(), {"-q", "received.bin"});
    shimOptions.cwd = dir.path();
    Child shim(shimOptions);
    const std::string ready = shim.WaitForLine("listening on 127.0.0.1:", Ms(5000));
    ASSERT_FALSE(ready.empty()) << "rx_shim did not come up";
    const std::string port = ready.substr(ready.rfind(':') + 1);

    const RunResult cli = RunProcess(
        {.argv = {CliPath(), "--tcp", "127.0.0.1:" + port, "--quiet", "--json", dir / "fw.bin"},
         .env = {{"XDG_CONFIG_HOME", dir / "config"}}},
        Ms(60000));
    const RunResult rx = shim.Finish(Ms(20000));
    ASSERT_FALSE(cli.timedOut);
    EXPECT_EQ(cli.exitCode, 0) << cli.out << cli.err;
    EXPECT_NE(cli.out.find(std::string("\"block_size\":") + (c.crc ? "1024" : "128")),
              std::string::npos)
        << cli.out;
    EXPECT_EQ(rx.exitCode, 0) << rx.err;

    const Bytes got = ReadFile(received);
    const std::size_t block = c.crc ? 1024 : 128;
    ASSERT_GE(got.size(), image.size());
    EXPECT_LT(got.size(), image.size() + block);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin())) << "image bytes differ";
    // rx keeps the last block's padding: one SUB, then zeros.
    for (std::size_t i = image.size(); i < got.size(); ++i) {
        EXPECT_EQ(got[i], i == image.size() ? 0x1A : 0x00) << "padding byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Flavours, RxInterop,
                         ::testing::Values(RxCase{"crc_1025", true, 1025},
                                           RxCase{"crc_75776", true, 75776},
                                           RxCase{"checksum_130", false, 130},
                                           RxCase{"checksum_75776", false, 75776}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quill::testing
