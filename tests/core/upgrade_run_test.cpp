// Whole upgrade runs against a scripted reader over loopback TCP and a pty pair, and the checks
// that stop a run before the link is opened.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "fixtures.h"
#include "link/device_link.h"
#include "upgrade/upgrade_run.h"

namespace quill::test {
namespace {

constexpr std::string_view kUser = "quillop";
constexpr std::string_view kPassword = "pw1";
const Bytes kAccept = {0x00, 0x00, 0x00, 0x00, 0x00};

UpgradeCredentials Credentials() {
    return *UpgradeCredentials::Make(kUser, kPassword);
}

Script AckAll(std::uint8_t ask, int length) {
    const int size = ask == kAskCrc ? 1024 : 128;
    Script s = {Ask(ask)};
    Append(s, Repeat(Answer(size + (ask == kAskCrc ? 5 : 4), kAck), (length + size - 1) / size));
    s.push_back(Answer(1, kAck));
    return s;
}

struct RunCase {
    std::string name;
    int length;
    std::function<Script(int length)> script;             // after the request frame
    Bytes reply;                                          // the reader's answer to the frame
    std::function<Bytes(const Bytes& image)> afterFrame;  // what the tool sends after the frame
    std::string status;
    UpgradeStep step;
    std::vector<std::string> progress;  // empty when the sender was never called
    bool tcpOnly = false;
};

std::vector<RunCase> RunCases() {
    const auto blocks = [](int size) {
        return
            [size](const Bytes& image) { return Wire().AllBlocks(size, image).Byte(kEot).bytes; };
    };
    const auto nothing = [](const Bytes&) { return Bytes{}; };
    return {
        {"ShortLastBlockSucceeds",
         130,
         [](int n) { return AckAll(kNak, n); },
         kAccept,
         blocks(128),
         kTextSuccess,
         UpgradeStep::Succeeded,
         {"ProgressBegin:130", "ProgressSet:128", "ProgressSet:256", "ProgressEnd"}},
        {"EmptyImageSucceeds",
         0,
         [](int n) { return AckAll(kAskCrc, n); },
         kAccept,
         blocks(1024),
         kTextSuccess,
         UpgradeStep::Succeeded,
         {"ProgressBegin:0", "ProgressEnd"}},
        {"OnlyReplyByteThreeCounts",
         1025,
         [](int n) { return AckAll(kAskCrc, n); },
         {0xFF, 0x18, 0x15, 0x00, 0xFF},
         blocks(1024),
         kTextSuccess,
         UpgradeStep::Succeeded,
         {"ProgressBegin:1025", "ProgressSet:1024", "ProgressSet:2048", "ProgressEnd"}},
        {"FullImageSucceeds",
         75776,
         [](int n) { return AckAll(kAskCrc, n); },
         kAccept,
         blocks(1024),
         kTextSuccess,
         UpgradeStep::Succeeded,
         {},
         true},
        {"RefusedAtOffsetThree",
         130,
         [](int) { return Script{}; },
         {0x00, 0x00, 0x00, 0x01, 0x00},
         nothing,
         kTextFail,
         UpgradeStep::Refused,
         {}},
        {"FourByteReply",
         130,
         [](int) { return Script{}; },
         {0x00, 0x00, 0x00, 0x00},
         nothing,
         kTextFail,
         UpgradeStep::ReplyShort,
         {}},
        {"ReaderCancels",
         130,
         [](int) {
             return Script{Ask(kCan), Ask(kCan)};
         },
         kAccept,
         [](const Bytes&) { return Bytes{kAck}; },
         kTextFail,
         UpgradeStep::Cancelled,
         {"ProgressBegin:130", "ProgressEnd"}},
        {"EndNeverAcknowledged",
         1,
         [](int) {
             Script s = {Ask(kNak), Answer(132, kAck)};
             Append(s, Repeat(Answer(1, kNak), 10));
             return s;
         },
         kAccept,
         [](const Bytes& image) { return Wire().AllBlocks(128, image).Byte(kEot, 10).bytes; },
         kTextFail,
         UpgradeStep::EotFailed,
         {"ProgressBegin:1", "ProgressSet:128", "ProgressEnd"}},
    };
}

struct RunParam {
    RunCase c;
    Transport transport;
};

void PrintTo(const RunParam& p, std::ostream* os) {
    *os << p.c.name << " over " << Name(p.transport);
}

std::vector<RunParam> RunParams() {
    std::vector<RunParam> params;
    for (const auto& c : RunCases()) {
        params.push_back({c, Transport::Tcp});
        if (!c.tcpOnly) {
            params.push_back({c, Transport::Pty});
        }
    }
    return params;
}

struct RunResult {
    UpgradeReport report;
    Bytes sent;
    std::vector<std::string> events;
    bool linkClosed = false;
    bool scriptCompleted = false;
};

// One whole RunUpgrade against a reader that answers the frame with `reply`, then plays `script`.
RunResult RunAgainst(Transport transport, const Bytes& image, const Bytes& reply,
                     const Script& script) {
    TempDir dir;
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    ScriptedReader reader(transport);
    frontEnd.firmwarePath = dir.Write("image.bin", image);
    frontEnd.settings = reader.Settings();
    Script all = {Answer(27, reply)};
    Append(all, script);
    reader.Start(all);
    RunResult run;
    run.report = RunUpgrade(frontEnd, link, Credentials());
    run.linkClosed = !link.connected() && !link.HasSocket() && !link.HoldsSerialPort();
    run.sent = reader.Finish();
    run.scriptCompleted = reader.scriptCompleted();
    run.events = frontEnd.events();
    return run;
}

class UpgradeRun : public ::testing::TestWithParam<RunParam> {};

TEST_P(UpgradeRun, FrameTransferOutcomeAndCleanUp) {
    const RunCase& c = GetParam().c;
    const Bytes image = MakeImage(static_cast<std::size_t>(c.length));
    const RunResult run = RunAgainst(GetParam().transport, image, c.reply, c.script(c.length));

    EXPECT_TRUE(run.scriptCompleted);
    EXPECT_EQ(run.report.step, c.step);
    EXPECT_TRUE(run.linkClosed);
    const Bytes want =
        Wire()
            .Add(ReferenceFrame(kUser, kPassword, static_cast<std::uint32_t>(c.length)))
            .Add(c.afterFrame(image))
            .bytes;
    EXPECT_EQ(run.sent, want);

    std::vector<std::string> events = {"ExchangeData", "SetStatusText:", "ReadLinkSettings",
                                       "Lock"};
    if (!c.progress.empty()) {
        events.insert(events.end(), c.progress.begin(), c.progress.end());
    }
    events.push_back("SetStatusText:" + c.status);
    events.push_back("Unlock");
    if (c.tcpOnly) {  // long: compare the frame of calls around the progress
        ASSERT_GE(run.events.size(), 6u);
        EXPECT_EQ(run.events.front(), "ExchangeData");
        EXPECT_EQ(run.events[3], "Lock");
        EXPECT_EQ(run.events[4], "ProgressBegin:75776");
        EXPECT_EQ(run.events[run.events.size() - 3], "ProgressEnd");
        EXPECT_EQ(run.events[run.events.size() - 2], "SetStatusText:" + c.status);
        EXPECT_EQ(run.events.back(), "Unlock");
    } else {
        EXPECT_EQ(run.events, events);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeRun, ::testing::ValuesIn(RunParams()),
                         [](const ::testing::TestParamInfo<RunParam>& param) {
                             return param.param.c.name + Name(param.param.transport);
                         });

TEST(UpgradeRunResults, EmptyImageGivesZeroAndShortBlockRoundsUp) {
    const RunResult empty = RunAgainst(Transport::Tcp, {}, kAccept, AckAll(kAskCrc, 0));
    EXPECT_EQ(empty.report.xmodemResult, 0);
    EXPECT_TRUE(empty.report.ok());
    const RunResult shortBlock =
        RunAgainst(Transport::Tcp, MakeImage(130), kAccept, AckAll(kNak, 130));
    EXPECT_EQ(shortBlock.report.xmodemResult, 256);
    EXPECT_EQ(shortBlock.report.blockSize, 128);
}

// The engine does not care what carries its bytes: the same reader behaviour over TCP and over a
// serial line gets the same bytes from the tool.
TEST(UpgradeRunTransports, SameReaderSameBytesOverTcpAndPty) {
    const Bytes image = MakeImage(2100, 7);
    Script script = {Ask(kJunk),         Ask(kAskCrc),       Answer(1029, kAck),
                     Answer(1029, kNak), Answer(1029, kAck), Answer(1029, kJunk),
                     Answer(1029, kAck)};
    Append(script, {Answer(1, kNak), Answer(1, kCan), Answer(1, kAck)});
    const RunResult tcp = RunAgainst(Transport::Tcp, image, kAccept, script);
    const RunResult pty = RunAgainst(Transport::Pty, image, kAccept, script);
    ASSERT_TRUE(tcp.report.ok());
    ASSERT_TRUE(pty.report.ok());
    EXPECT_EQ(tcp.report.xmodemResult, 3072);
    EXPECT_EQ(tcp.sent, pty.sent);
    EXPECT_EQ(tcp.sent.size(), 27u + 5u * 1029u + 3u);
    EXPECT_EQ(tcp.events, pty.events);
}

// ---- stops before the link --------------------------------------------------------------------

struct StopCase {
    std::string name;
    // Prepares the firmware path (and the settings) in `dir`; returns the path.
    std::function<std::string(const TempDir& dir, LinkSettings& settings, UniqueFd& holder)>
        prepare;
    std::string message;
    bool readsSettings;  // the run got as far as ReadLinkSettings
};

std::vector<StopCase> StopCases() {
    return {
        {"TooLarge",
         [](const TempDir& d, LinkSettings&, UniqueFd&) {
             return d.Write("big.bin", Bytes(75777, 1));
         },
         kTextFileLarge, false},
        {"Missing",
         [](const TempDir& d, LinkSettings&, UniqueFd&) { return d.path() + "/none.bin"; },
         kTextFileBad, false},
        {"EmptyPath", [](const TempDir&, LinkSettings&, UniqueFd&) { return std::string(); },
         kTextFileBad, false},
        {"Directory", [](const TempDir& d, LinkSettings&, UniqueFd&) { return d.path(); },
         kTextFileBad, false},
        {"Fifo",  // opening a FIFO for reading would wait for a writer: refused without opening it
         [](const TempDir& d, LinkSettings&, UniqueFd&) {
             const std::string path = d.path() + "/fifo";
             ::mkfifo(path.c_str(), 0600);
             return path;
         },
         kTextFileBad, false},
        {"HeldByAnotherProgram",
         [](const TempDir& d, LinkSettings&, UniqueFd& holder) {
             const std::string path = d.Write("held.bin", Bytes(10, 1));
             holder.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
             ::flock(holder.get(), LOCK_EX);
             return path;
         },
         kTextFileBad, false},
        {"FullPathOf260Characters",
         [](const TempDir& d, LinkSettings&, UniqueFd&) {
             const std::string name(260 - d.path().size() - 1, 'a');
             return d.Write(name, Bytes(10, 1));  // exists: refused for its length alone
         },
         kTextFileBad, false},
        {"SerialPortMissing",
         [](const TempDir& d, LinkSettings& s, UniqueFd&) {
             s = LinkSettings{};
             s.mode = LinkMode::Serial;
             s.portName = d.path() + "/no-such-tty";
             s.baudIndex = 4;
             return d.Write("ok.bin", Bytes(10, 1));
         },
         kTextOpenFailed, true},
        {"NothingListens",
         [](const TempDir& d, LinkSettings& s, UniqueFd& holder) {
             // A bound socket that does not listen: connecting to its port is refused.
             holder.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
             sockaddr_in addr{};
             addr.sin_family = AF_INET;
             addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             socklen_t size = sizeof addr;
             ::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
             ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&addr), &size);
             s = LinkSettings{};
             s.mode = LinkMode::Tcp;
             s.address = {127, 0, 0, 1};
             s.tcpPort = ntohs(addr.sin_port);
             return d.Write("ok.bin", Bytes(10, 1));
         },
         kTextOpenFailed, true},
    };
}

class UpgradeRunStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(UpgradeRunStops, BeforeAnythingIsLocked) {
    const StopCase& c = GetParam();
    TempDir dir;
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    ScriptedReader reader(Transport::Tcp);  // never started: any connection would wait here
    frontEnd.settings = reader.Settings();
    UniqueFd holder;
    frontEnd.firmwarePath = c.prepare(dir, frontEnd.settings, holder);

    const auto start = SteadyClock::now();
    const UpgradeReport report = RunUpgrade(frontEnd, link, Credentials());
    EXPECT_LT(MsSince(start), 5000.0);  // it ends: nothing waits on a FIFO or a refused peer

    std::vector<std::string> events = {"ExchangeData", "SetStatusText:"};
    if (c.readsSettings) {
        events.push_back("ReadLinkSettings");
    }
    events.push_back("ShowMessage:" + c.message);
    EXPECT_EQ(frontEnd.events(), events);  // status line stays empty, nothing locked
    EXPECT_FALSE(report.linkOpened());
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(link.HasSocket());
    EXPECT_FALSE(link.HoldsSerialPort());
    EXPECT_FALSE(reader.ConnectionPending());
}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeRunStops, ::testing::ValuesIn(StopCases()),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                             return param.param.name;
                         });

TEST(UpgradeRunStops, FileOfExactlyMaximumSizeGoesOnToTheLink) {
    TempDir dir;
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    frontEnd.firmwarePath = dir.Write("max.bin", Bytes(75776, 1));
    frontEnd.settings.mode = LinkMode::Serial;
    frontEnd.settings.portName = dir.path() + "/no-such-tty";
    RunUpgrade(frontEnd, link, Credentials());
    EXPECT_EQ(frontEnd.Count("ReadLinkSettings"), 1);
    EXPECT_EQ(frontEnd.Count("ShowMessage:" + std::string(kTextOpenFailed)), 1);
}

// A front end whose controls name no port: the error leaves the run before anything opens or
// locks, and the firmware file is closed again (its lock is free).
class NoPortFrontEnd : public RecordingFrontEnd {
  public:
    LinkSettings ReadLinkSettings() override {
        RecordingFrontEnd::ReadLinkSettings();
        throw std::system_error(EINVAL, std::generic_category(), "no port selected");
    }
};

TEST(UpgradeRunStops, InvalidLinkSettingsLeaveNothingOpen) {
    TempDir dir;
    NoPortFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    frontEnd.firmwarePath = dir.Write("ok.bin", Bytes(10, 1));
    EXPECT_THROW(RunUpgrade(frontEnd, link, Credentials()), std::system_error);
    EXPECT_EQ(frontEnd.events(),
              (std::vector<std::string>{"ExchangeData", "SetStatusText:", "ReadLinkSettings"}));
    EXPECT_FALSE(link.connected());
    UniqueFd again(::open(frontEnd.firmwarePath.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(again.get(), LOCK_EX | LOCK_NB), 0);
}

}  // namespace
}  // namespace quill::test
