// A run handed its job: it reads nothing back through the front end, shows no outcome text, and
// tells its life through RunEvents in the run's order, with a typed outcome.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "link/device_link.h"
#include "memory_fixtures.h"
#include "upgrade/upgrade_run.h"

namespace quill::test {
namespace {

const Bytes kAcceptReply = {0x0A, 0x00, 0x30, 0x00, 0xC6};
const Bytes kRefuseReply = {0x0A, 0x00, 0x30, 0x01, 0xC5};

// Records the events, each with whether the link was open when it came.
class EventLog final : public RunEvents {
  public:
    explicit EventLog(DeviceLink& link) : link_(link) {}
    void LinkOpened() override { Add("LinkOpened"); }
    void Outcome(const UpgradeReport& report) override {
        Add(report.ok() ? "Outcome:ok" : "Outcome:failed");
    }
    void LinkClosed() override { Add("LinkClosed"); }
    std::vector<std::string> events;

  private:
    void Add(const std::string& what) {
        events.push_back(what + (link_.connected() ? " (open)" : " (closed)"));
    }
    DeviceLink& link_;
};

struct JobCase {
    std::string name;
    Script script;  // the reader
    int imageBytes;
    UpgradeStep step;
    UpgradeStep transferEnd;
    bool eotAcknowledged;
    std::int32_t acknowledged;
    std::vector<std::string> events;
};

void PrintTo(const JobCase& c, std::ostream* os) {
    *os << c.name;
}

Script Accepting(int blocks, std::uint8_t endAnswer) {
    Script script = {Answer(27, kAcceptReply), Ask(kAskCrc)};
    Append(script, Repeat(Answer(1029, kAck), blocks));
    script.push_back(Answer(1, endAnswer));
    return script;
}

std::vector<JobCase> JobCases() {
    const std::vector<std::string> afterTransfer = {"LinkOpened (open)", "Outcome:ok (open)",
                                                    "LinkClosed (closed)"};
    return {
        {"Upgraded", Accepting(2, kAck), 2000, UpgradeStep::Succeeded, UpgradeStep::Succeeded, true,
         2048, afterTransfer},
        {"RefusedBeforeTheTransfer",
         {Answer(27, kRefuseReply)},
         2000,
         UpgradeStep::Refused,
         UpgradeStep::NotStarted,
         false,
         0,
         {"LinkOpened (open)", "LinkClosed (closed)"}},
        {"ReaderCancelsTheTransfer",
         {Answer(27, kAcceptReply), Ask(kAskCrc), Answer(1029, Bytes{kCan, kCan})},
         2000,
         UpgradeStep::Cancelled,
         UpgradeStep::Cancelled,
         false,
         0,
         {"LinkOpened (open)", "Outcome:failed (open)", "LinkClosed (closed)"}},
    };
}

class UpgradeJobRun : public ::testing::TestWithParam<JobCase> {};

TEST_P(UpgradeJobRun, TypedOutcomeAndEventsInTheRunsOrder) {
    const JobCase& c = GetParam();
    MemoryLine line;
    MemoryReader reader(c.script);
    line.SetPeer(&reader);
    MemoryFrontEnd frontEnd(line);
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);
    EventLog log(link);
    const Bytes image = MakeImage(static_cast<std::size_t>(c.imageBytes), 5);
    const UpgradeJob job{FirmwareBytes(image), MemorySettings(Transport::Tcp),
                         UpgradeCredentials()};

    const UpgradeReport report = RunUpgradeJob(job, link, frontEnd, &log);

    EXPECT_EQ(report.step, c.step);
    EXPECT_EQ(report.transferEnd, c.transferEnd);
    EXPECT_EQ(report.eotAcknowledged, c.eotAcknowledged);
    EXPECT_EQ(report.acknowledgedBytes, c.acknowledged);
    EXPECT_EQ(report.imageBytes, c.imageBytes);
    EXPECT_TRUE(report.opened);
    EXPECT_FALSE(link.connected());
    // The outcome before a transfer comes once the link is closed: a refusal is told after it.
    std::vector<std::string> expected = c.events;
    if (c.transferEnd == UpgradeStep::NotStarted) {
        expected.insert(expected.end() - 1, "Outcome:failed (closed)");
    }
    EXPECT_EQ(log.events, expected);
    // The job is all the run needs: nothing is read back through the front end, and no
    // outcome text or message is shown from the engine.
    for (const char* pulled :
         {"ExchangeData", "ReadLinkSettings", "SetStatusText:", "ShowMessage:", "Lock", "Unlock"}) {
        for (const std::string& event : frontEnd.events()) {
            EXPECT_NE(event.rfind(pulled, 0), 0u) << event;
        }
    }
    EXPECT_TRUE(reader.scriptCompleted());
}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeJobRun, ::testing::ValuesIn(JobCases()),
                         [](const auto& p) { return p.param.name; });

// Ends before the link: a stop asked for already opens nothing; a reader that never accepts the
// connection is LinkOpenFailed with the system's error. Neither tells any event.
TEST(UpgradeJobRun, EndsBeforeTheLinkTellNoEvents) {
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "connect refused");
        MemoryLine line;
        MemoryReader reader({Answer(27, kAcceptReply)});
        line.SetPeer(&reader);
        line.SetConnect(std::chrono::seconds(25));  // past the 20 s connect limit
        MemoryFrontEnd frontEnd(line);
        if (stopped) {
            frontEnd.StopAt(line.Now());
        }
        MemoryChannels channels(line);
        DeviceLink link(frontEnd, &channels);
        EventLog log(link);
        const UpgradeJob job{FirmwareBytes(MakeImage(100)), MemorySettings(Transport::Tcp),
                             UpgradeCredentials()};
        const UpgradeReport report = RunUpgradeJob(job, link, frontEnd, &log);
        EXPECT_FALSE(report.opened);
        EXPECT_EQ(report.step, stopped ? UpgradeStep::Interrupted : UpgradeStep::LinkOpenFailed);
        EXPECT_EQ(OutcomeText(report),
                  std::string(stopped ? "Upgrade Fail" : "Open Connection Faill"));
        EXPECT_EQ(report.osError, stopped ? 0 : ETIMEDOUT);
        EXPECT_TRUE(log.events.empty());
        EXPECT_TRUE(line.toolBytes().empty());
        EXPECT_TRUE(frontEnd.events().empty());
    }
}

// The image a job holds is the bytes that go out, shared, never re-read: two jobs built from one
// FirmwareBytes send the same image, and a change of the file after the load changes nothing.
TEST(UpgradeJobImage, LoadedOnceSharedByJobs) {
    TempDir dir;
    const Bytes original = MakeImage(1500, 9);
    const std::string path = dir.Write("fw.bin", original);
    const ImageLoad loaded = LoadImage(path);
    ASSERT_TRUE(loaded.ok());
    dir.Write("fw.bin", MakeImage(1500, 10));  // the file changes on disk after the load
    for (int run = 0; run < 2; ++run) {
        MemoryLine line;
        MemoryReader reader(Accepting(2, kAck));
        line.SetPeer(&reader);
        MemoryFrontEnd frontEnd(line);
        MemoryChannels channels(line);
        DeviceLink link(frontEnd, &channels);
        const UpgradeJob job{loaded.image, MemorySettings(Transport::Tcp), UpgradeCredentials()};
        ASSERT_TRUE(RunUpgradeJob(job, link, frontEnd).ok());
        const std::vector<std::uint8_t>& out = line.toolBytes();
        ASSERT_GT(out.size(), 27u + 3 + 1024);
        // The first block's data field is the original image's first 1024 bytes.
        EXPECT_TRUE(std::equal(original.begin(), original.begin() + 1024, out.begin() + 27 + 3));
    }
}

// A load that cannot serve a job says why, in the report a caller turns into text.
TEST(UpgradeJobImage, FailedLoadsAreTypedOutcomes) {
    TempDir dir;
    struct Row {
        std::string name;
        std::string path;
        UpgradeStep step;
        FileCheck check;
    };
    const std::vector<Row> rows = {
        {"missing", dir.path() + "/none.bin", UpgradeStep::FileCannotOpen, FileCheck::CannotOpen},
        {"empty", dir.Write("empty.bin", Bytes{}), UpgradeStep::FileCannotOpen, FileCheck::Empty},
        {"too large", dir.Write("big.bin", Bytes(75777, 1)), UpgradeStep::FileTooLarge,
         FileCheck::TooLarge},
        {"directory", dir.path(), UpgradeStep::FileCannotOpen, FileCheck::NotRegular},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ImageLoad loaded = LoadImage(row.path);
        EXPECT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.image.size(), 0);
        const UpgradeReport report = OutcomeOfImageLoad(loaded);
        EXPECT_EQ(report.step, row.step);
        EXPECT_EQ(report.fileCheck, row.check);
        EXPECT_FALSE(report.opened);
    }
    const ImageLoad stopped = LoadImage(dir.Write("ok.bin", Bytes(10, 1)), [] { return true; });
    EXPECT_EQ(OutcomeOfImageLoad(stopped).step, UpgradeStep::Interrupted);
    EXPECT_EQ(DescribeFailure(OutcomeOfImageLoad(stopped)), "interrupted before anything was sent");
}

// A firmware read that failed after the checks passed is a value, not a file fault: its report
// is the file's outcome ("File does not exist, or demage") with the platform's error as its
// reason line, in the words the system states it.
TEST(ImageLoadOutcome, AFailedReadIsTheFilesOutcomeWithThePlatformsError) {
    struct Row {
        FileCheck check;
        int error;
        const char* reason;
    };
    for (const Row& row : {
             Row{FileCheck::ReadFailed, EIO,
                 "Cannot read the firmware file /srv/fw.bin: Input/output error"},
             Row{FileCheck::EndedEarly, EIO,
                 "The firmware file /srv/fw.bin ended after 8192 of 20000 bytes: "
                 "Input/output error"},
         }) {
        ImageLoad loaded;
        loaded.file = "/srv/fw.bin";
        loaded.load = FirmwareLoad{row.check, 20000, 8192, row.error};
        EXPECT_FALSE(loaded.ok());
        EXPECT_TRUE(loaded.readFailed());
        const UpgradeReport report = OutcomeOfImageLoad(loaded);
        EXPECT_EQ(report.step, UpgradeStep::FileCannotOpen);
        EXPECT_EQ(report.osError, row.error);
        EXPECT_EQ(OutcomeText(report), "File does not exist, or demage");
        EXPECT_EQ(DescribeFailure(report), row.reason);
        EXPECT_EQ(report.imageBytes, 0) << "no image was read";
    }
}

// The events of a caller that follows only the link's messages: each is shown on `frontEnd` as it
// comes (FrontEnd::ShowMessage).
class LinkMessagesTo final : public RunEvents {
  public:
    explicit LinkMessagesTo(FrontEnd& frontEnd) : frontEnd_(frontEnd) {}
    void LinkMessage(std::string_view text) override { frontEnd_.ShowMessage(text); }

  private:
    FrontEnd& frontEnd_;
};

// The report's OS error is the one the failing link call came back with, in either mode: a
// frame write that the system refused. A serial failure shows its message too; TCP shows none.
TEST(UpgradeJobLinkFailure, ReportCarriesTheErrorOfTheFailingCall) {
    struct Row {
        Transport transport;
        int osError;
        std::vector<std::string> messages;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {Transport::Tcp, EPIPE, {}, "the request frame was not sent whole: Broken pipe"},
        {Transport::Pty,
         EINVAL,
         {"ShowMessage:Write COM ERROR"},
         "the request frame was not sent whole: Invalid argument"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        MemoryLine line;
        line.FailWrites(line.Now(), row.osError);
        MemoryFrontEnd frontEnd(line);
        MemoryChannels channels(line);
        DeviceLink link(frontEnd, &channels);
        const UpgradeJob job{FirmwareBytes(MakeImage(100)), MemorySettings(row.transport),
                             UpgradeCredentials()};
        LinkMessagesTo shown(frontEnd);  // only the link's messages are followed
        const UpgradeReport report = RunUpgradeJob(job, link, frontEnd, &shown);
        EXPECT_EQ(report.step, UpgradeStep::FrameNotSent);
        EXPECT_EQ(report.osError, row.osError);
        EXPECT_FALSE(report.peerClosed);
        EXPECT_EQ(DescribeFailure(report), row.reason);
        EXPECT_EQ(frontEnd.EventsStartingWith("ShowMessage:"), row.messages);
        EXPECT_TRUE(line.toolBytes().empty());
        EXPECT_FALSE(link.connected());
    }
}

}  // namespace
}  // namespace quill::test
