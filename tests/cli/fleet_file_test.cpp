// The fleet file: what a good file gives, and every kind of bad line with its line number. A bad
// file stops the fleet before anything is sent.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/fleet_file.h"
#include "fleet_support.h"

namespace quill::testing {
namespace {

using cli::FleetParse;
using cli::ParseFleet;

// A /dev of our own with one by-id link, for names that must be present.
struct FakeDev {
    // The by-id entry points at ../../ttyUSB0, which is never created, so only the link's name
    // exists under the fake dev folder.
    FakeDev() {
        std::filesystem::create_directories(dir / "dev/serial/by-id");
        std::filesystem::create_symlink("../../ttyUSB0", dir / "dev/serial/by-id/" + kById);
        // Only the dev root is set; the other fields of roots keep their defaults, and ParseFleet
        // looks up bare names under roots.dev + "/serial/by-id".
        roots.dev = dir / "dev";
    }
    // The fleet text in the first test spells this same name by hand, so the two must stay equal
    // for r[4] to resolve to the link.
    static inline const std::string kById = "usb-FTDI_FT232R_A50285BI-if00-port0";
    TempDir dir;
    DiscoveryRoots roots;
};

// Waves count from 1: the two readers before the first "---" are wave 1, two "---" lines in a row
// open only wave 2, and "-----" with a trailing comment opens wave 3, giving waves == 3.
TEST(FleetFile, ReadersWavesRatesNamesAndComments) {
    const FakeDev dev;
    // The arguments are the text, the file name that prefixes every error, the baud index used
    // when a serial line gives no rate, and the roots for by-id lookups.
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
        "f.txt", 4, dev.roots);
    // The streamed message is only built when the assertion fails, that is, when errors holds at
    // least one entry.
    ASSERT_TRUE(p.errors.empty()) << p.errors.front();
    ASSERT_EQ(p.readers.size(), 5u);
    EXPECT_EQ(p.waves, 3);
    const auto& r = p.readers;
    EXPECT_EQ(r[0].target, "127.0.0.1:61613");
    EXPECT_EQ(r[0].name, "door-1");
    EXPECT_EQ(r[0].link.mode, LinkMode::Tcp);
    EXPECT_EQ(r[0].link.tcpPort, 61613);
    EXPECT_EQ(r[0].line, 3);
    // Without a name field the reader is named by its target text.
    EXPECT_EQ(r[1].name, "localhost:4001");  // no name: the target
    EXPECT_EQ(r[1].link.host, "localhost");
    EXPECT_EQ(r[1].wave, 1);
    EXPECT_EQ(r[2].link.mode, LinkMode::Serial);
    EXPECT_EQ(r[2].link.portName, "/dev/ttyUSB0");
    // Index 0 stands for the 9600 given on the line.
    EXPECT_EQ(r[2].link.baudIndex, 0);  // 9600
    // Every word after the rate becomes the name, joined by one space; the CR of the CRLF ending
    // is not part of it.
    EXPECT_EQ(r[2].name, "gate west");
    EXPECT_EQ(r[2].wave, 2);
    EXPECT_EQ(r[3].link.portName, "COM3");
    // COM3 gives no rate, so it takes the 4 passed to ParseFleet.
    EXPECT_EQ(r[3].link.baudIndex, 4);  // the fleet's default
    // A by-id name present is that link.
    EXPECT_EQ(r[4].link.portName, dev.roots.dev + "/serial/by-id/" + FakeDev::kById);
    EXPECT_EQ(r[4].name, "line 7");
    EXPECT_EQ(r[4].wave, 3);
}

// As editors write them: a byte-order mark first, tabs between fields, CRLF line ends.
TEST(FleetFile, ByteOrderMarkAndTabsAreAccepted) {
    const FakeDev dev;
    // The mark is only skipped at the very start of the text; tabs separate fields like spaces,
    // and two tabs in a row count as one gap.
    const FleetParse p = ParseFleet(
        "\xEF\xBB\xBF"
        "127.0.0.1:61613\tdoor 1\r\n"
        "\t/dev/ttyUSB1\t9600\tgate\t# west\r\n" +
            FakeDev::kById + "\t\tline\t7\n",
        "f.txt", 4, dev.roots);
    ASSERT_TRUE(p.errors.empty()) << p.errors.front();
    ASSERT_EQ(p.readers.size(), 3u);
    EXPECT_EQ(p.readers[0].target, "127.0.0.1:61613");
    EXPECT_EQ(p.readers[0].name, "door 1");
    EXPECT_EQ(p.readers[0].line, 1);
    EXPECT_EQ(p.readers[1].link.portName, "/dev/ttyUSB1");
    EXPECT_EQ(p.readers[1].link.baudIndex, 0);
    EXPECT_EQ(p.readers[1].name, "gate");
    // The tab between "line" and "7" comes back as a single space in the name.
    EXPECT_EQ(p.readers[2].name, "line 7");
    // A mark anywhere else is no mark: it is a word of its own.
    EXPECT_FALSE(ParseFleet("127.0.0.1:1\n\xEF\xBB\xBF"
                            "127.0.0.1:2\n",
                            "f.txt", 4, {})
                     .errors.empty());
}

struct BadCase {
    const char* name;
    const char* text;
    // Compared whole and exactly, so any change of wording in the parser's message fails the case.
    const char* error;  // the whole first error
};

class FleetFileBad : public ::testing::TestWithParam<BadCase> {};

// Empty roots mean no by-id name can be present, so any bare word that is not HOST:PORT,
// COM1..COM20 or a path fails.
TEST_P(FleetFileBad, IsReportedWithItsLineNumber) {
    const FleetParse p = ParseFleet(GetParam().text, "f.txt", 4, {});
    ASSERT_FALSE(p.errors.empty());
    EXPECT_EQ(p.errors.front(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FleetFileBad,
    ::testing::Values(
        BadCase{"port_zero", "127.0.0.1:1\n127.0.0.1:0\n",
                "f.txt line 2: the port in \"127.0.0.1:0\" must be a number from 1 to 65535"},
        BadCase{"bad_host", "# x\n10.0.0.1:80\nbad_host!:80\n",
                "f.txt line 3: the host in \"bad_host!:80\" must be a dotted IPv4 address or a "
                "host name"},
        // The resolver would take these for other addresses (010 as octal 8, a missing part).
        BadCase{"leading_zero", "127.0.0.010:4000\n",
                "f.txt line 1: the host in \"127.0.0.010:4000\" is no dotted IPv4 address: four "
                "numbers from 0 to 255, without leading zeros"},
        BadCase{"three_parts", "10.0.4:4000\n",
                "f.txt line 1: the host in \"10.0.4:4000\" is no dotted IPv4 address: four "
                "numbers from 0 to 255, without leading zeros"},
        BadCase{"out_of_range_part", "127.0.0.256:4000\n",
                "f.txt line 1: the host in \"127.0.0.256:4000\" is no dotted IPv4 address: four "
                "numbers from 0 to 255, without leading zeros"},
        // A word that is no address: a typo of a name or of HOST:PORT, or an unplugged adapter.
        BadCase{"no_such_by_id_name", "127.0.0.1:4000\n\ndock-door-l\n",
                "f.txt line 3: \"dock-door-l\" is no reader address: neither HOST:PORT nor a "
                "serial port present (no /dev/serial/by-id/dock-door-l; --list-ports shows the "
                "ports)"},
        BadCase{"address_without_port", "10.0.4.21 door\n",
                "f.txt line 1: \"10.0.4.21\" is no reader address: neither HOST:PORT nor a "
                "serial port present (no /dev/serial/by-id/10.0.4.21; --list-ports shows the "
                "ports)"},
        BadCase{"localhost_and_loopback", "127.0.0.1:4000 a\nlocalhost:4000 b\n",
                "f.txt line 2: \"localhost:4000\" reaches the same reader as line 1"},
        BadCase{"loopback_and_localhost_in_capitals", "LocalHost.:4000 a\n127.0.0.1:4000 b\n",
                "f.txt line 2: \"127.0.0.1:4000\" reaches the same reader as line 1"},
        BadCase{"host_names_differ_in_case", "Reader7.lan:4000 a\nreader7.LAN:4000 b\n",
                "f.txt line 2: \"reader7.LAN:4000\" reaches the same reader as line 1"},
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
    // rfind(prefix, 0) == 0 tests that the error starts with that prefix.
    EXPECT_EQ(p.errors[0].rfind("f.txt line 1:", 0), 0u);
    EXPECT_EQ(p.errors[1].rfind("f.txt line 3:", 0), 0u);
    EXPECT_EQ(p.errors[2].rfind("f.txt line 4:", 0), 0u);
}

// The good reader sits in wave 1 and the bad port 70000 only in wave 2, so the whole file must be
// checked before wave 1 starts.
TEST(FleetFile, ABadFileSendsNothingAtAll) {
    TempDir dir;
    const std::string firmware = dir.Write("fw.bin", Pattern(1000));
    SilentListener reader;
    WriteFile(dir / "fleet.txt",
              "127.0.0.1:" + std::to_string(reader.port()) + " good\n---\n127.0.0.1:70000 bad\n");
    // The same file is run in both output modes against one listener.
    for (const bool json : {false, true}) {
        std::vector<std::string> args = {"--fleet", dir / "fleet.txt", firmware};
        if (json) {
            args.insert(args.begin(), "--json");
        }
        const RunResult run = RunCli(args, dir / "config", Ms(20000));
        // A bad fleet file exits with 2, where a refused reader in the other tests exits with 1.
        EXPECT_EQ(run.exitCode, 2);
        // The error names the fleet file by the path given on the command line, then the line
        // number.
        EXPECT_NE(run.err.find(dir / "fleet.txt" + " line 3: the port in \"127.0.0.1:70000\""),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("--tcp"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("nothing was sent"), std::string::npos);
        if (json) {
            const std::vector<Fields> lines = JsonLines(run.out);
            // In JSON mode stdout carries exactly one record, with ok false and the line number in
            // its reason; the plain mode writes nothing to stdout.
            ASSERT_EQ(lines.size(), 1u) << run.out;
            EXPECT_EQ(lines[0].at("ok"), "false");
            EXPECT_NE(lines[0].at("reason").find("line 3"), std::string::npos);
        } else {
            EXPECT_EQ(run.out, "");
        }
    }
    // Checked after both runs, so neither mode may have connected to the listener.
    EXPECT_FALSE(reader.WasConnected());
}

// A typo in a late wave stops the fleet before the first wave has sent anything.
TEST(FleetFile, ATypoInALaterWaveStopsTheFleetBeforeWaveOne) {
    TempDir dir;
    const std::string firmware = dir.Write("fw.bin", Pattern(1000));
    // Reachable on a real port, so any attempt to send wave 1 would show as a connection.
    SilentListener reader;
    WriteFile(dir / "fleet.txt",
              "127.0.0.1:" + std::to_string(reader.port()) + " first\n---\ndock-door-l\n");
    const RunResult run =
        RunCli({"--fleet", dir / "fleet.txt", firmware}, dir / "config", Ms(20000));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(dir / "fleet.txt" + " line 3: \"dock-door-l\" is no reader address"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(reader.WasConnected());
}

// --fleet <(...) from the shell: a pipe, read once, is a fleet file like any other.
TEST(FleetFile, APipeFromTheShellServes) {
    TempDir dir;
    const Bytes image = Pattern(3000, 8);
    const std::string firmware = dir.Write("fw.bin", image);
    SimReaders sim(2, {});
    ASSERT_TRUE(sim.up());
    // bash -c takes CliPath as $0 and the targets and firmware as $1 to $3; exec lets the CLI
    // replace the shell, so the exit code seen is the CLI's own, and the process substitution
    // hands it a path to a pipe that can be read only once.
    const RunResult run = RunProcess(
        {.argv = {"/bin/bash", "-c",
                  "exec \"$0\" --quiet --fleet <(printf '%s one\\n---\\n%s two\\n' \"$1\" \"$2\") "
                  "\"$3\"",
                  CliPath(), sim.Target(1), sim.Target(2), firmware},
         .env = {{"XDG_CONFIG_HOME", dir / "config"}}},
        Ms(60000));
    // Each of the two simulated readers must report a complete session whose SHA-256 matches the
    // image sent.
    const std::vector<Fields> sessions = sim.Finish(2);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(sessions.size(), 2u);
    for (const Fields& s : sessions) {
        EXPECT_EQ(s.at("complete"), "yes");
        EXPECT_EQ(s.at("sha256"), Sha256Hex(image));
    }
    // The per-reader result line reads "name (target): Upgrade successful", with the names given
    // in the piped fleet text.
    EXPECT_NE(run.out.find("one (" + sim.Target(1) + "): Upgrade successful"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("two (" + sim.Target(2) + "): Upgrade successful"), std::string::npos)
        << run.out;
}

}  // namespace
}  // namespace quill::testing
