// The fleet file: what a good file gives, and every kind of bad line with its line number. A bad
// file stops the fleet before anything is sent.
#include <gtest/gtest.h>

#include "cli/fleet_file.h"
#include "fleet_support.h"

namespace quill::testing {
namespace {

using cli::FleetParse;
using cli::ParseFleet;

TEST(FleetFile, ReadersWavesRatesNamesAndComments) {
    const FleetParse p = ParseFleet(
        "# dock doors first\n"
        "\n"
        "  127.0.0.1:61613   door-1   # the west one\n"
        "localhost:4001\n"
        "---\n"
        "---\n"  // an empty wave is no wave
        "/dev/ttyUSB0 9600 gate west\r\n"
        "COM3\n"
        "-----   # the last wave\n"
        "usb-FTDI_FT232R_A50285BI-if00-port0 line 7\n",
        "f.txt", 4, {});
    ASSERT_TRUE(p.errors.empty()) << p.errors.front();
    ASSERT_EQ(p.readers.size(), 5u);
    EXPECT_EQ(p.waves, 3);
    const auto& r = p.readers;
    EXPECT_EQ(r[0].target, "127.0.0.1:61613");
    EXPECT_EQ(r[0].name, "door-1");
    EXPECT_EQ(r[0].link.mode, LinkMode::Tcp);
    EXPECT_EQ(r[0].link.tcpPort, 61613);
    EXPECT_EQ(r[0].line, 3);
    EXPECT_EQ(r[1].name, "localhost:4001");  // no name: the target
    EXPECT_EQ(r[1].link.host, "localhost");
    EXPECT_EQ(r[1].wave, 1);
    EXPECT_EQ(r[2].link.mode, LinkMode::Serial);
    EXPECT_EQ(r[2].link.portName, "/dev/ttyUSB0");
    EXPECT_EQ(r[2].link.baudIndex, 0);  // 9600
    EXPECT_EQ(r[2].name, "gate west");
    EXPECT_EQ(r[2].wave, 2);
    EXPECT_EQ(r[3].link.portName, "COM3");
    EXPECT_EQ(r[3].link.baudIndex, 4);  // the fleet's default
    // A by-id name of an adapter not plugged in stays a serial reader; its open fails later.
    EXPECT_EQ(r[4].link.portName, "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0");
    EXPECT_EQ(r[4].name, "line 7");
    EXPECT_EQ(r[4].wave, 3);
}

struct BadCase {
    const char* name;
    const char* text;
    const char* error;  // the whole first error
};

class FleetFileBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(FleetFileBad, IsReportedWithItsLineNumber) {
    const FleetParse p = ParseFleet(GetParam().text, "f.txt", 4, {});
    ASSERT_FALSE(p.errors.empty());
    EXPECT_EQ(p.errors.front(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FleetFileBad,
    ::testing::Values(
        BadCase{"port_zero", "127.0.0.1:1\n127.0.0.1:0\n",
                "f.txt line 2: the port in --tcp must be a number from 1 to 65535"},
        BadCase{"bad_host", "# x\n10.0.0.1:80\nbad_host!:80\n",
                "f.txt line 3: the host in --tcp must be a dotted IPv4 address or a host name"},
        BadCase{"unknown_rate", "/dev/ttyUSB0 14400\n",
                "f.txt line 1: unknown rate \"14400\" (9600, 19200, 38400, 57600 or 115200)"},
        BadCase{"com_out_of_range", "COM21\n",
                "f.txt line 1: \"COM21\" is neither HOST:PORT nor a serial DEVICE (COM1..COM20, a "
                "path starting with / or a name from /dev/serial/by-id)"},
        BadCase{"same_reader_twice", "127.0.0.1:4000 a\n\n127.0.0.1:4000 b\n",
                "f.txt line 3: \"127.0.0.1:4000\" reaches the same reader as line 1"},
        BadCase{"com_and_its_device", "COM1\n/dev/ttyS0\n",
                "f.txt line 2: \"/dev/ttyS0\" reaches the same reader as line 1"},
        BadCase{"name_taken", "127.0.0.1:4000 door\n127.0.0.1:4001 door\n",
                "f.txt line 2: the name \"door\" is taken by line 1"},
        BadCase{"control_character", "127.0.0.1:4000 do\x1bor\n",
                "f.txt line 1: control characters are not allowed"},
        BadCase{"empty", "# nothing\n---\n", "f.txt: lists no reader"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FleetFile, EveryBadLineIsReportedNotOnlyTheFirst) {
    const FleetParse p = ParseFleet("bad!:1\n127.0.0.1:2\nCOM99\n/dev/ttyS1 1\n", "f.txt", 4, {});
    ASSERT_EQ(p.errors.size(), 3u);
    EXPECT_EQ(p.errors[0].rfind("f.txt line 1:", 0), 0u);
    EXPECT_EQ(p.errors[1].rfind("f.txt line 3:", 0), 0u);
    EXPECT_EQ(p.errors[2].rfind("f.txt line 4:", 0), 0u);
}

TEST(FleetFile, ABadFileSendsNothingAtAll) {
    TempDir dir;
    const std::string firmware = dir.Write("fw.bin", Pattern(1000));
    SilentListener reader;
    WriteFile(dir / "fleet.txt",
              "127.0.0.1:" + std::to_string(reader.port()) + " good\n---\n127.0.0.1:70000 bad\n");
    for (const bool json : {false, true}) {
        std::vector<std::string> args = {"--fleet", dir / "fleet.txt", firmware};
        if (json) {
            args.insert(args.begin(), "--json");
        }
        const RunResult run = RunCli(args, dir / "config", Ms(20000));
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(dir / "fleet.txt" + " line 3: the port in --tcp"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("nothing was sent"), std::string::npos);
        if (json) {
            const std::vector<Fields> lines = JsonLines(run.out);
            ASSERT_EQ(lines.size(), 1u) << run.out;
            EXPECT_EQ(lines[0].at("ok"), "false");
            EXPECT_NE(lines[0].at("reason").find("line 3"), std::string::npos);
        } else {
            EXPECT_EQ(run.out, "");
        }
    }
    EXPECT_FALSE(reader.WasConnected());
}

}  // namespace
}  // namespace quill::testing
