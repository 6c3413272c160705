// Whole upgrade runs against a scripted reader that answers at once: the table in memory on
// simulated time (serial and TCP rules), a few of its cases over loopback TCP and a pty pair, and
// the checks that stop a run before the link is opened.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <system_error>

#include "fixtures.h"
#include "link/device_link.h"
#include "memory_fixtures.h"
#include "upgrade/upgrade_run.h"

namespace quill::test {
namespace {

constexpr std::string_view kUser = "quillop";
constexpr const char* kSuccess = "Upgrade successful, please wait for Reader restart...";
constexpr const char* kFail = "Upgrade Fail";
constexpr const char* kFileBad = "File does not exist, or demage";
constexpr const char* kFileLarge = "File large then 74K";
constexpr const char* kOpenFailed = "Open Connection Faill";
constexpr std::string_view kPassword = "pw1";
const Bytes kAccept = {0x0A, 0x00, 0x30, 0x00, 0xC6};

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
    bool real = false;                  // also over a real pty and loopback TCP
    std::string reason;                 // DescribeFailure, "" for a success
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
         kSuccess,
         UpgradeStep::Succeeded,
         {"ProgressBegin:130", "ProgressSet:128", "ProgressSet:256", "ProgressEnd"},
         true,
         ""},
        {"OnlyReplyByteThreeCounts",
         1025,
         [](int n) { return AckAll(kAskCrc, n); },
         {0xFF, 0x18, 0x15, 0x00, 0xFF},
         blocks(1024),
         kSuccess,
         UpgradeStep::Succeeded,
         {"ProgressBegin:1025", "ProgressSet:1024", "ProgressSet:2048", "ProgressEnd"},
         false,
         ""},
        {"FullImageSucceeds",
         75776,
         [](int n) { return AckAll(kAskCrc, n); },
         kAccept,
         blocks(1024),
         kSuccess,
         UpgradeStep::Succeeded,
         {},
         false,
         ""},
        {"RefusedAtOffsetThree",
         130,
         [](int) { return Script{}; },
         {0x0A, 0x00, 0x30, 0x01, 0xC5},
         nothing,
         kFail,
         UpgradeStep::Refused,
         {},
         true,
         "reader refused with reply byte 0x01"},
        {"ReplyOfAnotherService",
         130,
         [](int) { return Script{}; },
         {'S', 'S', 'H', '-', '2'},
         nothing,
         kFail,
         UpgradeStep::Refused,
         {},
         false,
         "not a reader's reply (got 53 53 48 2D 32)"},
        {"FourByteReply",
         130,
         [](int) { return Script{}; },
         {0x0A, 0x00, 0x30, 0x00},
         nothing,
         kFail,
         UpgradeStep::ReplyShort,
         {},
         false,
         "the reader's reply had 4 bytes, not 5"},
        {"ReaderCancels",
         130,
         [](int) {
             return Script{Ask(kCan), Ask(kCan)};
         },
         kAccept,
         [](const Bytes&) { return Bytes{kAck}; },
         kFail,
         UpgradeStep::Cancelled,
         {"ProgressBegin:130", "ProgressEnd"},
         true,
         "reader cancelled"},
        {"NeverSynchronises",
         130,
         [](int) {
             Script s = Repeat(Ask(kJunk), 16);
             s.push_back(Silent(3));
             return s;
         },
         kAccept,
         [](const Bytes&) {
             return Bytes{kCan, kCan, kCan};
         },
         kFail,
         UpgradeStep::NoSync,
         {"ProgressBegin:130", "ProgressEnd"},
         false,
         "no synchronisation"},
        {"BlockNeverAcknowledged",
         1,
         [](int) {
             Script s = {Ask(kNak)};
             Append(s, Repeat(Answer(132, kNak), 25));
             s.push_back(Silent(3));
             return s;
         },
         kAccept,
         [](const Bytes& image) {
             return Wire().Add(ReferenceBlock(128, 1, image, 0), 25).Byte(kCan, 3).bytes;
         },
         kFail,
         UpgradeStep::BlockFailed,
         {"ProgressBegin:1", "ProgressEnd"},
         false,
         "block 1 not acknowledged"},
        {"EndNeverAcknowledged",
         1,
         [](int) {
             Script s = {Ask(kNak), Answer(132, kAck)};
             Append(s, Repeat(Answer(1, kNak), 10));
             return s;
         },
         kAccept,
         [](const Bytes& image) { return Wire().AllBlocks(128, image).Byte(kEot, 10).bytes; },
         kFail,
         UpgradeStep::EotFailed,
         {"ProgressBegin:1", "ProgressSet:128", "ProgressEnd"},
         false,
         "end of transmission not acknowledged"},
    };
}

enum class Where { MemorySerial, MemoryTcp, Pty, Tcp };

const char* Name(Where where) {
    switch (where) {
        case Where::MemorySerial:
            return "MemorySerial";
        case Where::MemoryTcp:
            return "MemoryTcp";
        case Where::Pty:
            return "Pty";
        case Where::Tcp:
            return "Tcp";
    }
    return "";
}

struct RunParam {
    RunCase c;
    Where where;
};

void PrintTo(const RunParam& p, std::ostream* os) {
    *os << p.c.name << " over " << Name(p.where);
}

std::vector<RunParam> RunParams() {
    std::vector<RunParam> params;
    for (const auto& c : RunCases()) {
        params.push_back({c, Where::MemorySerial});
        params.push_back({c, Where::MemoryTcp});
        if (c.real) {
            params.push_back({c, Where::Pty});
            params.push_back({c, Where::Tcp});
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
    std::vector<bool> linkOpenAtStatus;  // at each SetStatusText
    Clock::duration largestHookGap{};    // in memory only
    double pauseMs = -1;                 // in memory: simulated time from open to the frame
};

// One whole RunUpgrade against a reader that answers the frame with `reply`, then plays `script`.
RunResult RunAgainst(Where where, const Bytes& image, const Bytes& reply, const Script& script) {
    TempDir dir;
    Script all = {Answer(27, reply)};
    Append(all, script);
    RunResult run;
    if (where == Where::MemorySerial || where == Where::MemoryTcp) {
        MemoryLine line;
        MemoryReader reader(all);
        line.SetPeer(&reader);
        MemoryFrontEnd frontEnd(line);
        MemoryChannels channels(line);
        DeviceLink link(frontEnd, &channels);
        frontEnd.linkOpen = [&link] { return link.connected(); };
        frontEnd.firmwarePath = dir.Write("image.bin", image);
        frontEnd.settings =
            MemorySettings(where == Where::MemorySerial ? Transport::Pty : Transport::Tcp);
        reader.Start(line);
        run.report = RunUpgrade(frontEnd, link, Credentials()).report;
        run.linkClosed = !link.connected() && !link.HasSocket() && !link.HoldsSerialPort();
        run.sent = line.toolBytes();
        run.scriptCompleted = reader.scriptCompleted();
        run.events = frontEnd.events();
        run.linkOpenAtStatus = frontEnd.linkOpenAtStatus;
        run.largestHookGap = frontEnd.LargestGap();
        if (!line.writes().empty()) {
            run.pauseMs = std::chrono::duration<double, std::milli>(line.writes().front().at -
                                                                    MemoryLine::Epoch())
                              .count();
        }
        return run;
    }
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    frontEnd.linkOpen = [&link] { return link.connected(); };
    ScriptedReader reader(where == Where::Pty ? Transport::Pty : Transport::Tcp);
    frontEnd.firmwarePath = dir.Write("image.bin", image);
    frontEnd.settings = reader.Settings();
    reader.Start(all);
    run.report = RunUpgrade(frontEnd, link, Credentials()).report;
    run.linkClosed = !link.connected() && !link.HasSocket() && !link.HoldsSerialPort();
    run.sent = reader.Finish();
    run.scriptCompleted = reader.scriptCompleted();
    run.events = frontEnd.events();
    run.linkOpenAtStatus = frontEnd.linkOpenAtStatus;
    return run;
}

class UpgradeRun : public ::testing::TestWithParam<RunParam> {};

TEST_P(UpgradeRun, FrameTransferOutcomeAndCleanUp) {
    const RunCase& c = GetParam().c;
    const Bytes image = MakeImage(static_cast<std::size_t>(c.length));
    const Where where = GetParam().where;
    const RunResult run = RunAgainst(where, image, c.reply, c.script(c.length));

    EXPECT_TRUE(run.scriptCompleted);
    EXPECT_EQ(run.report.step, c.step);
    EXPECT_TRUE(run.linkClosed);
    const Bytes want =
        Wire()
            .Add(ReferenceFrame(kUser, kPassword, static_cast<std::uint32_t>(c.length)))
            .Add(c.afterFrame(image))
            .bytes;
    EXPECT_EQ(run.sent, want);
    EXPECT_EQ(DescribeFailure(run.report), c.reason);
    if (where == Where::MemorySerial || where == Where::MemoryTcp) {
        EXPECT_LE(run.largestHookGap, kWaitHookInterval);
        EXPECT_EQ(run.pauseMs, 200.0) << "the frame goes out 200 ms after the link opened";
    }

    std::vector<std::string> events = {"ExchangeData", "SetStatusText:", "ReadLinkSettings",
                                       "Lock"};
    if (!c.progress.empty()) {
        events.insert(events.end(), c.progress.begin(), c.progress.end());
    }
    events.push_back("SetStatusText:" + c.status);
    events.push_back("Unlock");
    if (c.progress.empty() && c.step == UpgradeStep::Succeeded) {  // long: the calls around it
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
    // The outcome of a transfer goes up while the link is still open; a run that fails before
    // the transfer closes the link first, then says "Upgrade Fail".
    const bool transferred =
        std::any_of(run.events.begin(), run.events.end(),
                    [](const std::string& event) { return event.rfind("ProgressBegin", 0) == 0; });
    EXPECT_EQ(run.linkOpenAtStatus, (std::vector<bool>{false, transferred}));
}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeRun, ::testing::ValuesIn(RunParams()),
                         [](const ::testing::TestParamInfo<RunParam>& param) {
                             return param.param.c.name + Name(param.param.where);
                         });

TEST(UpgradeRunResults, ShortBlockRoundsUp) {
    const RunResult shortBlock =
        RunAgainst(Where::MemoryTcp, MakeImage(130), kAccept, AckAll(kNak, 130));
    EXPECT_EQ(XmodemResultCode(shortBlock.report), 256);
    EXPECT_EQ(shortBlock.report.blockSize, 128);
    EXPECT_EQ(shortBlock.report.acknowledgedBytes, 256);
    EXPECT_EQ(shortBlock.report.reply, (std::array<std::uint8_t, 5>{0x0A, 0x00, 0x30, 0x00, 0xC6}));
}

// The engine does not care what carries its bytes: the same reader behaviour over TCP and over a
// serial line gets the same bytes from the tool, in memory and for real.
TEST(UpgradeRunTransports, SameReaderSameBytesEverywhere) {
    const Bytes image = MakeImage(2100, 7);
    Script script = {Ask(kJunk),         Ask(kAskCrc),       Answer(1029, kAck),
                     Answer(1029, kNak), Answer(1029, kAck), Answer(1029, kJunk),
                     Answer(1029, kAck)};
    Append(script, {Answer(1, kNak), Answer(1, kCan), Answer(1, kAck)});
    const RunResult tcp = RunAgainst(Where::Tcp, image, kAccept, script);
    ASSERT_TRUE(tcp.report.ok());
    EXPECT_EQ(XmodemResultCode(tcp.report), 3072);
    EXPECT_EQ(tcp.sent.size(), 27u + 5u * 1029u + 3u);
    for (const Where where : {Where::Pty, Where::MemorySerial, Where::MemoryTcp}) {
        const RunResult other = RunAgainst(where, image, kAccept, script);
        EXPECT_TRUE(other.report.ok()) << Name(where);
        EXPECT_EQ(tcp.sent, other.sent) << Name(where);
        EXPECT_EQ(tcp.events, other.events) << Name(where);
    }
}

// ---- stops before the link --------------------------------------------------------------------

struct StopCase {
    std::string name;
    // Prepares the firmware path (and the settings) in `dir`; returns the path.
    std::function<std::string(const TempDir& dir, LinkSettings& settings, UniqueFd& holder)>
        prepare;
    std::string message;
    bool readsSettings;  // the run got as far as ReadLinkSettings
    std::string reason;  // DescribeFailure ("" not checked)
};

std::vector<StopCase> StopCases() {
    return {
        {"TooLarge",
         [](const TempDir& d, LinkSettings&, UniqueFd&) {
             return d.Write("big.bin", Bytes(75777, 1));
         },
         kFileLarge, false, "the firmware file is larger than 75776 bytes"},
        {"Missing",
         [](const TempDir& d, LinkSettings&, UniqueFd&) { return d.path() + "/none.bin"; },
         kFileBad, false, "the firmware file cannot be opened: No such file or directory"},
        {"EmptyPath", [](const TempDir&, LinkSettings&, UniqueFd&) { return std::string(); },
         kFileBad, false, "the firmware file cannot be opened: No such file or directory"},
        {"EmptyFile",  // nothing to flash: refused, never "successful"
         [](const TempDir& d, LinkSettings&, UniqueFd&) { return d.Write("empty.bin", Bytes{}); },
         kFileBad, false, "the firmware file is empty"},
        {"Directory", [](const TempDir& d, LinkSettings&, UniqueFd&) { return d.path(); }, kFileBad,
         false, "not a regular file"},
        {"Fifo",  // opening a FIFO for reading would wait for a writer: refused without opening it
         [](const TempDir& d, LinkSettings&, UniqueFd&) {
             const std::string path = d.path() + "/fifo";
             ::mkfifo(path.c_str(), 0600);
             return path;
         },
         kFileBad, false, "not a regular file"},
        {"HeldByAnotherProgram",
         [](const TempDir& d, LinkSettings&, UniqueFd& holder) {
             const std::string path = d.Write("held.bin", Bytes(10, 1));
             holder.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
             ::flock(holder.get(), LOCK_EX);
             return path;
         },
         kFileBad, false, "the firmware file cannot be opened: Device or resource busy"},
        {"PathOf279CharactersGoesOnToTheLink",  // no 260-character limit here
         [](const TempDir& d, LinkSettings& s, UniqueFd&) {
             const std::string name(279 - d.path().size() - 1, 'a');
             s = LinkSettings{};
             s.mode = LinkMode::Serial;
             s.portName = d.path() + "/no-such-tty";
             return d.Write(name, Bytes(10, 1));
         },
         kOpenFailed, true, ""},
        {"SerialPortMissing",
         [](const TempDir& d, LinkSettings& s, UniqueFd&) {
             s = LinkSettings{};
             s.mode = LinkMode::Serial;
             s.portName = d.path() + "/no-such-tty";
             s.baudIndex = 4;
             return d.Write("ok.bin", Bytes(10, 1));
         },
         kOpenFailed, true, "the link cannot be opened: No such file or directory"},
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
         kOpenFailed, true, "the link cannot be opened: Connection refused"},
        {"HostNotFound",
         [](const TempDir& d, LinkSettings& s, UniqueFd&) {
             s = LinkSettings{};
             s.mode = LinkMode::Tcp;
             s.host = "256.1.1.1";  // spells no address: refused without asking a resolver
             s.tcpPort = 61613;
             return d.Write("ok.bin", Bytes(10, 1));
         },
         kOpenFailed, true, "host not found"},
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
    const UpgradeReport report = RunUpgrade(frontEnd, link, Credentials()).report;
    EXPECT_LT(MsSince(start), 5000.0);  // it ends: nothing waits on a FIFO or a refused peer

    std::vector<std::string> events = {"ExchangeData", "SetStatusText:"};
    if (c.readsSettings) {
        events.push_back("ReadLinkSettings");
    }
    events.push_back("ShowMessage:" + c.message);
    EXPECT_EQ(frontEnd.events(), events);  // status line stays empty, nothing locked
    if (!c.reason.empty()) {
        EXPECT_EQ(DescribeFailure(report), c.reason);
    }
    EXPECT_FALSE(report.opened);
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
    EXPECT_EQ(frontEnd.Count("ShowMessage:" + std::string(kOpenFailed)), 1);
}

struct ConnectCase {
    std::string name;
    double connectMs;  // the reader accepts the connection this long after it was asked for
    bool opens;
};

void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

class UpgradeRunConnect : public ::testing::TestWithParam<ConnectCase> {};

// A whole run whose reader is slow to accept: within 20 s the frame follows, later the run
// stops at the open with "Open Connection Faill", exactly 20 s after it began.
TEST_P(UpgradeRunConnect, TwentySecondsToConnect) {
    const ConnectCase& c = GetParam();
    TempDir dir;
    MemoryLine line;
    MemoryReader reader({Answer(27, Bytes{0x0A, 0xFF, 0x03, 0x01, 0xF3})});  // then refuses
    line.SetPeer(&reader);
    line.SetConnect(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(c.connectMs)));
    MemoryFrontEnd frontEnd(line);
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);
    frontEnd.firmwarePath = dir.Write("image.bin", Bytes(10, 1));
    frontEnd.settings = MemorySettings(Transport::Tcp);
    const UpgradeReport report = RunUpgrade(frontEnd, link, Credentials()).report;
    EXPECT_EQ(report.opened, c.opens);
    EXPECT_EQ(frontEnd.Count("ShowMessage:" + std::string(kOpenFailed)), c.opens ? 0 : 1);
    EXPECT_EQ(line.toolBytes().size(), c.opens ? 27u : 0u);
    if (!c.opens) {
        EXPECT_EQ(SimMs(line), 20000.0);
        EXPECT_EQ(DescribeFailure(report), "the link cannot be opened: Connection timed out");
    }
    EXPECT_LE(frontEnd.LargestGap(), kWaitHookInterval);
}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeRunConnect,
                         ::testing::Values(ConnectCase{"JustInside", 19999, true},
                                           ConnectCase{"JustTooLate", 20001, false}),
                         [](const auto& p) { return p.param.name; });

// A front end whose controls name no port: the refusal ends the run before anything opens or
// locks, nothing is shown by the run, and the firmware file is closed again (its lock is free).
class NoPortFrontEnd : public RecordingFrontEnd {
  public:
    LinkSettingsRead ReadLinkSettings() override {
        RecordingFrontEnd::ReadLinkSettings();
        return WindowError{WindowError::Kind::PortNotNamed, "ttyS2"};
    }
};

TEST(UpgradeRunStops, InvalidLinkSettingsLeaveNothingOpen) {
    TempDir dir;
    NoPortFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    frontEnd.firmwarePath = dir.Write("ok.bin", Bytes(10, 1));
    const WindowRun run = RunUpgrade(frontEnd, link, Credentials());
    ASSERT_TRUE(run.refused.has_value());
    EXPECT_EQ(*run.refused, (WindowError{WindowError::Kind::PortNotNamed, "ttyS2"}));
    EXPECT_FALSE(run.ok());
    EXPECT_FALSE(run.report.opened);
    EXPECT_EQ(frontEnd.events(),
              (std::vector<std::string>{"ExchangeData", "SetStatusText:", "ReadLinkSettings"}));
    EXPECT_FALSE(link.connected());
    UniqueFd again(::open(frontEnd.firmwarePath.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(again.get(), LOCK_EX | LOCK_NB), 0);
}

// A firmware file that passed its checks and then failed to read: the run stops before the link
// with the platform's error as its result, for the window to show; the run itself shows nothing
// and reads no settings.
TEST(UpgradeRunStops, AFailedFirmwareReadIsTheRunsResult) {
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    frontEnd.firmwarePath = "/srv/fw.bin";
    const FirmwareReader failing = [](const std::string& path, const std::function<bool()>&) {
        ImageLoad loaded;
        loaded.file = path;
        loaded.load = FirmwareLoad{FileCheck::ReadFailed, 20000, 8192, EIO};
        return loaded;
    };
    const WindowRun run = RunUpgrade(frontEnd, link, Credentials(), failing);
    ASSERT_TRUE(run.refused.has_value());
    EXPECT_EQ(run.refused->kind, WindowError::Kind::FirmwareNotRead);
    const WindowMessage box = WindowText(*run.refused);
    EXPECT_EQ(box.text, "Cannot read the firmware file /srv/fw.bin: Input/output error");
    EXPECT_EQ(box.detail, "");
    EXPECT_FALSE(run.ok());
    EXPECT_FALSE(run.report.opened);
    EXPECT_EQ(frontEnd.events(), (std::vector<std::string>{"ExchangeData", "SetStatusText:"}));
}

}  // namespace
}  // namespace quill::test

namespace quill::test {
namespace {

struct PacedCase {
    std::string name;
    std::int32_t baudIndex;  // the tool's line rate
    int readerBps;           // the rate the reader gets bytes at (0: at once, faster than nominal)
    std::uint8_t ask;
};

class PacedLine : public ::testing::TestWithParam<PacedCase> {};

// A reader that answers at once, on a line paced at its nominal rate or far faster: every answer
// is heard, no block goes out twice, and the run takes exactly the pause plus the wire time of
// what the tool sent (nothing at all on the fast line): no answer costs a read. On the paced line
// the EOT's ACK comes as soon as the second byte of a doubled ACK of the last block would, so the
// tool looks three byte times behind it before it ends; a fast line needs no look.
TEST_P(PacedLine, EveryAnswerHeardNoTimeLost) {
    const PacedCase& c = GetParam();
    const int length = 2100;
    const Bytes image = MakeImage(length, 3);
    Script script = {Answer(27, kAccept), Ask(c.ask)};
    const int size = c.ask == kAskCrc ? 1024 : 128;
    const int wire = size + (c.ask == kAskCrc ? 5 : 4);
    Append(script, Repeat(Answer(wire, kAck), (length + size - 1) / size));
    script.push_back(Answer(1, kAck));

    TempDir dir;
    MemoryLine line;
    MemoryReader reader(script, {}, c.readerBps);
    line.SetPeer(&reader);
    MemoryFrontEnd frontEnd(line);
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);
    frontEnd.firmwarePath = dir.Write("image.bin", image);
    frontEnd.settings = MemorySettings(Transport::Pty, c.baudIndex);
    const UpgradeReport report = RunUpgrade(frontEnd, link, Credentials()).report;

    ASSERT_TRUE(report.ok()) << DescribeFailure(report);
    EXPECT_EQ(line.toolBytes(), Wire()
                                    .Add(ReferenceFrame(kUser, kPassword, length))
                                    .AllBlocks(size, image)
                                    .Byte(kEot)
                                    .bytes);
    const double wireMs =
        c.readerBps > 0 ? static_cast<double>(line.toolBytes().size()) * 10 * 1000 / c.readerBps
                        : 0;
    const double lookBehindMs =
        c.readerBps > 0 ? 3.0 * 10 * 1000 / BaudRateOfIndex(c.baudIndex) : 0;
    EXPECT_NEAR(SimMs(line), 200 + wireMs + lookBehindMs, 0.01);
    EXPECT_LE(frontEnd.LargestGap(), kWaitHookInterval);
}

INSTANTIATE_TEST_SUITE_P(Table, PacedLine,
                         ::testing::Values(PacedCase{"Crc9600", 0, 9600, kAskCrc},
                                           PacedCase{"Checksum9600", 0, 9600, kNak},
                                           PacedCase{"Crc115200", 4, 115200, kAskCrc},
                                           PacedCase{"Checksum115200", 4, 115200, kNak},
                                           PacedCase{"CrcFasterThanNominal", 4, 0, kAskCrc},
                                           PacedCase{"ChecksumFasterThanNominal", 0, 0, kNak}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace quill::test

namespace quill::test {
namespace {

// OpenLink on a link that is open already refuses and leaves the held transport open as it was.
TEST(LinkOpen, SecondOpenLeavesTheHeldTransportOpen) {
    for (const Transport transport : {Transport::Pty, Transport::Tcp}) {
        SCOPED_TRACE(transport == Transport::Pty ? "serial" : "tcp");
        MemoryLine line;
        MemoryFrontEnd frontEnd(line);
        MemoryChannels channels(line);
        DeviceLink link(frontEnd, &channels);
        const LinkSettings settings = MemorySettings(transport);
        ASSERT_TRUE(link.OpenLink(settings).ok());
        MemoryLine other;
        channels.Use(other);  // a second open would get another line
        LinkSettings again =
            MemorySettings(transport == Transport::Pty ? Transport::Tcp : Transport::Pty);
        EXPECT_FALSE(link.OpenLink(again).ok());
        EXPECT_TRUE(link.connected());
        EXPECT_EQ(link.mode(), settings.mode);
        EXPECT_EQ(link.HoldsSerialPort(), transport == Transport::Pty);
        EXPECT_EQ(link.HasSocket(), transport == Transport::Tcp);
        EXPECT_EQ(link.WriteByte(0x43).count, 1);  // the byte written
        EXPECT_EQ(line.toolBytes(), Bytes{0x43}) << "the held line still carries bytes";
        link.CloseLink();
        EXPECT_FALSE(link.connected());
    }
}

}  // namespace
}  // namespace quill::test
