// --trace FILE: a whole upgrade against the simulator over TCP, reassembled from the trace in
// both directions and compared with what the tool must have sent and received; the password
// masked; the file's mode; a symbolic link refused; a failing trace that leaves the upgrade be;
// paths that would destroy data (the firmware itself, another file's content) refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "support.h"

namespace quill::testing {
namespace {

// The same user name goes to the simulator and the tool. It fills the 12-byte user field of the
// expected request frame.
constexpr const char* kUser = "fieldsvc";
constexpr const char* kPassword = "Qx7#zP";
// The value lies outside 0..255, so in the int vectors a masked position can never equal a real
// byte.
constexpr int kMasked = -1;  // a "**" in the trace

// The tool's side is kept as ints so masked positions fit. The reader's side is plain bytes, so a
// "**" there would be stored as 0xFF.
struct Trace {
    std::vector<int> toReader;  // bytes the tool sent, kMasked where the trace hides one
    Bytes fromReader;
    int chunks = 0;
    // The flag is cleared by any problem. `problem` keeps the latest message, because only an
    // unparsable line stops the parse.
    bool wellFormed = true;
    std::string problem;
};

Trace ParseTrace(const std::string& text) {
    // The pattern takes optional leading spaces, milliseconds with exactly three decimals, a
    // direction, a count, then one or more " xx" or " **". For example, "  12.345 > 3 0a ff 18"
    // gives m[1]="12.345", m[2]=">", m[3]="3" and m[4]=" 0a ff 18".
    static const std::regex line(R"( *(\d+\.\d{3}) ([<>]) (\d+)((?: (?:[0-9a-f]{2}|\*\*))+))");
    Trace trace;
    // The regex admits no minus sign, so starting at -1 means the first timestamp can never count
    // as going back.
    double last = -1;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // Header lines and the "# outcome:" line start with '#' and are skipped, as are blank
        // lines.
        if (l.empty() || l[0] == '#') {
            continue;
        }
        std::smatch m;
        // A line that does not match ends the parse at once; bytes from earlier lines stay in the
        // trace.
        if (!std::regex_match(l, m, line)) {
            trace.wellFormed = false;
            trace.problem = "not a trace line: " + l.substr(0, 80);
            break;
        }
        const double ms = std::stod(m[1]);
        // Time going back and a wrong count mark the trace bad but do not stop the parse, so the
        // bytes are still collected.
        if (ms < last) {
            trace.wellFormed = false;
            trace.problem = "time went back at: " + l.substr(0, 40);
        }
        last = ms;
        const std::string hex = m[4];
        const int count = std::stoi(m[3]);
        // Each byte takes three characters (" xx"), so a count of 3 needs m[4] to be 9 characters
        // long.
        if (static_cast<int>(hex.size()) != 3 * count) {
            trace.wellFormed = false;
            trace.problem = "count does not match the bytes: " + l.substr(0, 40);
        }
        // Starting at 1 skips the leading space, and `i + 1 < size` keeps two characters in range.
        // For " 0a ff" (6 characters), i=1 gives "0a", i=4 gives "ff", and i=7 stops.
        for (std::size_t i = 1; i + 1 < hex.size(); i += 3) {
            const std::string two = hex.substr(i, 2);
            const int value = two == "**" ? kMasked : std::stoi(two, nullptr, 16);
            if (m[2] == ">") {
                trace.toReader.push_back(value);
            } else {
                trace.fromReader.push_back(static_cast<std::uint8_t>(value));
            }
        }
        ++trace.chunks;
    }
    return trace;
}

// This is the bitwise CRC-16 with polynomial 0x1021 and initial value 0, the form XMODEM-CRC uses.
// Each byte is XORed into the high eight bits, then shifted out one bit at a time.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t n) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// What the tool must send for `image`: the request frame with the password field and the check
// byte masked, every block (1024 with CRC or 128 with checksum; a short last block padded 0x1A
// then 0x00), EOT.
std::vector<int> ExpectedToReader(const Bytes& image, std::size_t blockSize) {
    // The layout is four fixed bytes (0..3), user (4..15), password (16..21), length (22..25) and
    // check byte (26). The mask indices below rely on these offsets.
    Bytes frame = {0x0A, 0xFF, 0x18, 0x30};
    const std::string user = kUser;
    const std::string password = kPassword;
    for (std::size_t i = 0; i < 12; ++i) {
        // Names shorter than their field are zero-padded; longer ones are cut to 12 and 6 bytes.
        frame.push_back(i < user.size() ? static_cast<std::uint8_t>(user[i]) : 0);
    }
    for (std::size_t i = 0; i < 6; ++i) {
        frame.push_back(i < password.size() ? static_cast<std::uint8_t>(password[i]) : 0);
    }
    const auto length = static_cast<std::uint32_t>(image.size());
    // The length is big-endian: 3000 gives 00 00 0b b8.
    for (int shift = 24; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    unsigned sum = 0;
    for (const std::uint8_t b : frame) {
        sum += b;
    }
    // The check byte makes all 27 bytes sum to 0 modulo 256. When the low byte of the sum is
    // already 0, 0x100 narrows to 0.
    frame.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    std::vector<int> out(frame.begin(), frame.end());
    for (int i = 16; i <= 21; ++i) {
        out[static_cast<std::size_t>(i)] = kMasked;
    }
    out[26] = kMasked;  // the check byte would give away the password bytes' sum
    // The block number starts at 1 and, being a uint8_t, wraps from 255 to 0.
    std::uint8_t number = 1;
    for (std::size_t offset = 0; offset < image.size(); offset += blockSize, ++number) {
        // The block is zero-filled first, so after the 0x1A at position n the rest stays 0x00. For
        // example, 1500 bytes in 1024-byte blocks gives n=476 for the second block, 0x1A at 476
        // and zeros from 477 to 1023. An image that fills its last block exactly gets no padding.
        Bytes data(blockSize, 0);
        const std::size_t n = std::min(blockSize, image.size() - offset);
        std::copy(image.begin() + static_cast<long>(offset),
                  image.begin() + static_cast<long>(offset + n), data.begin());
        if (n < blockSize) {
            data[n] = 0x1A;
        }
        // The header byte follows the block size, then comes the number and its complement.
        out.push_back(blockSize == 1024 ? 0x02 : 0x01);
        out.push_back(number);
        out.push_back(0xFF - number);
        out.insert(out.end(), data.begin(), data.end());
        if (blockSize == 1024) {
            const std::uint16_t crc = Crc16(data.data(), data.size());
            // The CRC is sent high byte first.
            out.push_back(crc >> 8);
            out.push_back(crc & 0xFF);
        } else {
            // The checksum is the low eight bits of the sum of the 128 data bytes.
            unsigned check = 0;
            for (const std::uint8_t b : data) {
                check += b;
            }
            out.push_back(static_cast<int>(check & 0xFF));
        }
    }
    out.push_back(0x04);
    return out;
}

// The Child has to be built in the member initialiser, so a lambda assembles its options: one
// session, the credentials, then `extra`. `child` is declared before `address`, so the child runs
// before the constructor body reads its first line.
struct SimTcp {
    explicit SimTcp(std::vector<std::string> extra)
        : child([&] {
              SpawnOptions o{.argv = {SimPath(), "--tcp", "0", "--sessions", "1", "--user", kUser,
                                      "--password", kPassword}};
              o.argv.insert(o.argv.end(), extra.begin(), extra.end());
              return o;
          }()) {
        // The port is taken from after the last ':' of the simulator's ready line.
        const std::string ready = child.WaitForLine("listening on 127.0.0.1:", Ms(5000));
        if (!ready.empty()) {
            address = "127.0.0.1:" + ready.substr(ready.rfind(':') + 1);
        }
    }
    Child child;
    std::string address;  // "" when the simulator did not come up
};

// Each call rewrites fw.bin and the password file before running the tool with a 60 s limit.
RunResult UpgradeWithTrace(const TempDir& dir, const std::string& address, const Bytes& image,
                           const std::string& tracePath) {
    WriteFile(dir / "fw.bin", image);
    WriteFile(dir / "pw", std::string(kPassword) + "\n");
    ::chmod((dir / "pw").c_str(), 0600);  // private: no warning on standard error
    return RunProcess({.argv = {CliPath(), "--tcp", address, "--user", kUser, "--password-file",
                                dir / "pw", "--quiet", "--trace", tracePath, dir / "fw.bin"},
                       .env = {{"XDG_CONFIG_HOME", dir / "config"}}},
                      Ms(60000));
}

// `ask` is the byte the reader sends to request the first block; the instantiation pairs 'C' with
// crc and 0x15 with checksum.
struct FlavourCase {
    const char* flavour;
    std::size_t blockSize;
    std::uint8_t ask;
    std::size_t imageSize;
};

class TraceOfAnUpgrade : public ::testing::TestWithParam<FlavourCase> {};

TEST_P(TraceOfAnUpgrade, HoldsEveryByteOfBothDirectionsInOrderWithThePasswordMasked) {
    const FlavourCase& c = GetParam();
    TempDir dir;
    SimTcp sim({"--flavour", c.flavour});
    ASSERT_NE(sim.address, "") << sim.child.Finish(Ms(2000)).err;
    const Bytes image = Pattern(c.imageSize, 21);
    const RunResult r = UpgradeWithTrace(dir, sim.address, image, dir / "trace.txt");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sim.child.Finish(Ms(15000)).exitCode, 0);

    struct stat st {};
    ASSERT_EQ(::stat((dir / "trace.txt").c_str(), &st), 0);
    // Masking with 07777 compares the permission bits together with setuid, setgid and sticky, so
    // any of those would fail the test.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const Bytes raw = ReadFile(dir / "trace.txt");
    const std::string text(raw.begin(), raw.end());
    const Trace trace = ParseTrace(text);
    ASSERT_TRUE(trace.wellFormed) << trace.problem;

    const std::vector<int> expected = ExpectedToReader(image, c.blockSize);
    // Sizes are checked first so the indexed loop cannot run past either vector. The ASSERT inside
    // it stops at the first wrong index.
    ASSERT_EQ(trace.toReader.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(trace.toReader[i], expected[i]) << "byte " << i << " the tool sent";
    }
    // The reader's side: a 5-byte acceptance, its asks for the first block, an ACK for every
    // block and for the end of transmission.
    const std::size_t blocks = (image.size() + c.blockSize - 1) / c.blockSize;
    // The minimum is 5 reply bytes, one ask, one ACK per block and one for EOT. For example, 1500
    // bytes at 1024 gives 2 blocks, so at least 9 bytes.
    ASSERT_GE(trace.fromReader.size(), 5 + 1 + blocks + 1);
    EXPECT_EQ(trace.fromReader[3], 0x00) << "the reply accepted";
    // Any number of repeated asks from index 5 on is skipped. Everything after them must be
    // exactly blocks+1 ACKs (0x06).
    std::size_t at = 5;
    while (at < trace.fromReader.size() && trace.fromReader[at] == c.ask) {
        ++at;
    }
    EXPECT_GE(at, 6u) << "no ask after the reply";
    EXPECT_EQ(Bytes(trace.fromReader.begin() + static_cast<long>(at), trace.fromReader.end()),
              Bytes(blocks + 1, 0x06));

    // The password appears neither as text nor as hex.
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find("51 78 37 23 7a 50"), std::string::npos);
    EXPECT_NE(text.find("# outcome: Upgrade successful"), std::string::npos);
}

// The crc case of 1500 bytes makes one full block and one padded block; the checksum case of 300
// bytes makes three blocks, the last with 44 data bytes.
INSTANTIATE_TEST_SUITE_P(Flavours, TraceOfAnUpgrade,
                         ::testing::Values(FlavourCase{"crc", 1024, 'C', 1500},
                                           FlavourCase{"checksum", 128, 0x15, 300}),
                         [](const auto& p) { return std::string(p.param.flavour); });

TEST(TraceFile, ARefusedTraceFileStopsBeforeAnyConnection) {
    TempDir dir;
    WriteFile(dir / "target", std::string_view("keep me\n"));
    std::filesystem::create_symlink(dir / "target", dir / "link");
    std::filesystem::create_directories(dir / "folder");
    // A fresh listener for each name makes WasConnected reflect only that run.
    for (const std::string name : {"link", "folder"}) {
        SilentListener listener;
        const RunResult r = UpgradeWithTrace(dir, "127.0.0.1:" + std::to_string(listener.port()),
                                             Pattern(100), dir / name);
        SCOPED_TRACE(name);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("cannot write the trace file"), std::string::npos) << r.err;
        EXPECT_FALSE(listener.WasConnected());
    }
    // The symlink's target must be unchanged byte for byte, so the tool may not write through the
    // link.
    const Bytes kept = ReadFile(dir / "target");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me\n") << "the link was followed";
}

// This text begins with the tool's trace header prefix. The cases expect such a file to be
// replaced, while notes.txt without the prefix is refused.
constexpr std::string_view kOldTrace =
    "# quillmere-cli link trace: an earlier run\n# link: tcp 127.0.0.1:1\nold line\n";

struct TargetCase {
    const char* name;
    const char* trace;     // the --trace FILE, in the test's folder
    const char* firmware;  // the FIRMWARE argument, in the test's folder
    bool upgrades;         // else refused with exit 2 before any connection
    const char* says;      // a part of standard error when refused
};

void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class TraceTarget : public ::testing::TestWithParam<TargetCase> {};

// The folder holds fw.bin (the image), hard.bin (a hard link to it), notes.txt (someone's
// data), old.txt (a trace of an earlier run) and empty.txt.
TEST_P(TraceTarget, NeverDestroysDataAndReplacesOnlyATraceOfOurs) {
    const TargetCase& c = GetParam();
    TempDir dir;
    const Bytes image = Pattern(1500, 9);
    WriteFile(dir / "fw.bin", image);
    // The hard link shares fw.bin's inode, so a name comparison alone would not see it as the
    // firmware; the case expects the same refusal.
    std::filesystem::create_hard_link(dir / "fw.bin", dir / "hard.bin");
    WriteFile(dir / "notes.txt", std::string_view("keep me\n"));
    WriteFile(dir / "old.txt", kOldTrace);
    WriteFile(dir / "empty.txt", std::string_view());
    WriteFile(dir / "pw", std::string(kPassword) + "\n");
    ::chmod((dir / "pw").c_str(), 0600);
    const auto run = [&](const std::string& address) {
        return RunProcess(
            {.argv = {CliPath(), "--tcp", address, "--user", kUser, "--password-file", dir / "pw",
                      "--quiet", "--trace", dir / c.trace, dir / c.firmware},
             .env = {{"XDG_CONFIG_HOME", dir / "config"}}},
            Ms(60000));
    };
    // The content is taken before the run so that a refused run can be shown to leave the file
    // byte for byte as it was.
    const Bytes before = ReadFile(dir / c.trace);
    if (c.upgrades) {
        SimTcp sim({});
        ASSERT_NE(sim.address, "");
        const RunResult r = run(sim.address);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(sim.child.Finish(Ms(15000)).exitCode, 0);
        const Bytes after = ReadFile(dir / c.trace);
        const std::string text(after.begin(), after.end());
        // `rfind(..., 0) == 0` tests that the new text starts with the header, meaning the file
        // was rewritten from the start and not appended to.
        EXPECT_EQ(text.rfind("# quillmere-cli link trace: ms since the link opened", 0), 0u)
            << text.substr(0, 200);
        EXPECT_EQ(text.find("old line"), std::string::npos) << "the old trace is replaced";
        EXPECT_NE(text.find("# outcome: Upgrade successful"), std::string::npos);
    } else {
        SilentListener listener;
        const RunResult r = run("127.0.0.1:" + std::to_string(listener.port()));
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("cannot write the trace file"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(listener.WasConnected());
        EXPECT_EQ(ReadFile(dir / c.trace), before);
    }
    EXPECT_EQ(ReadFile(dir / "fw.bin"), image) << "the firmware is never touched";
    // notes.txt is checked in every case, including those whose trace path is another file.
    EXPECT_EQ(ReadFile(dir / "notes.txt"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e', '\n'}));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TraceTarget,
    ::testing::Values(
        TargetCase{"TheFirmwareItself", "fw.bin", "fw.bin", false, "it is the firmware file"},
        TargetCase{"AHardLinkToTheFirmware", "hard.bin", "fw.bin", false,
                   "it is the firmware file"},
        // Arguments swapped: an earlier trace taken for the firmware, the image for the trace.
        TargetCase{"SwappedArguments", "fw.bin", "old.txt", false, "not a quillmere-cli trace"},
        TargetCase{"AnotherFilesData", "notes.txt", "fw.bin", false, "not a quillmere-cli trace"},
        TargetCase{"AMissingFolder", "missing/trace.txt", "fw.bin", false, "No such file"},
        TargetCase{"AnEarlierTrace", "old.txt", "fw.bin", true, ""},
        TargetCase{"AnEmptyFile", "empty.txt", "fw.bin", true, ""},
        TargetCase{"ANewFile", "new.txt", "fw.bin", true, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// A run that stops at the firmware file never reaches the link: no trace file is made.
TEST(TraceFile, NoTraceFileWhenTheFirmwareCannotBeRead) {
    TempDir dir;
    SilentListener listener;
    // A password file of "-" reads the password from standard input, supplied here through
    // stdinText.
    const RunResult r =
        RunProcess({.argv = {CliPath(), "--tcp", "127.0.0.1:" + std::to_string(listener.port()),
                             "--user", kUser, "--password-file", "-", "--quiet", "--trace",
                             dir / "trace.txt", dir / "absent.bin"},
                    .env = {{"XDG_CONFIG_HOME", dir / "config"}},
                    .stdinText = std::string(kPassword) + "\n"},
                   Ms(20000));
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "File does not exist, or demage\n");
    // The trace path must not even be created when the firmware cannot be read.
    EXPECT_FALSE(std::filesystem::exists(dir / "trace.txt"));
    EXPECT_FALSE(listener.WasConnected());
}

TEST(TraceFile, AFailingTraceNeverBreaksTheUpgrade) {
    // On Linux, writes to /dev/full fail with ENOSPC; the test needs that device to be writable to
    // open it.
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "/dev/full is not writable here";
    }
    TempDir dir;
    SimTcp sim({});
    ASSERT_NE(sim.address, "") << sim.child.Finish(Ms(2000)).err;
    const RunResult r = UpgradeWithTrace(dir, sim.address, Pattern(3000, 4), "/dev/full");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A trace that cannot be written must leave the outcome line and exit status exactly as a run
    // without --trace would give.
    EXPECT_EQ(r.out, "Upgrade successful, please wait for Reader restart...\n");
    EXPECT_NE(r.err.find("the trace file /dev/full could not be written"), std::string::npos)
        << r.err;
    EXPECT_EQ(sim.child.Finish(Ms(15000)).exitCode, 0);
}

}  // namespace
}  // namespace quill::testing
