// A stop asked for through FrontEnd::CancelRequested(), in each phase of a run, over loopback TCP
// and a pty pair.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "fixtures.h"
#include "link/device_link.h"
#include "upgrade/upgrade_run.h"

namespace quill::test {
namespace {

const Bytes kAccept = {0x00, 0x00, 0x00, 0x00, 0x00};

// Asks to stop once `when` holds; the flag then stays set, as a signal handler's would.
class StoppingFrontEnd : public RecordingFrontEnd {
  public:
    std::function<bool(const StoppingFrontEnd&)> when;
    bool CancelRequested() override {
        if (!stop_ && when && when(*this)) {
            stop_ = true;
        }
        return stop_;
    }

  private:
    std::atomic<bool> stop_{false};
};

bool Saw(const StoppingFrontEnd& f, std::string_view event) {
    return f.Count(event) > 0;
}

struct CancelCase {
    std::string name;
    int length;
    Script script;          // the whole reader: reply to the frame, then the transfer
    std::size_t stopAfter;  // the stop comes once the reader has received this many bytes
    std::string atEvent;    // ... and once the front end has seen this event ("" for none)
    Bytes tail;             // what the tool sends after the bytes of the script
    bool transfer;          // the sender was called
};

std::vector<CancelCase> Cases() {
    const Bytes can3 = {kCan, kCan, kCan};
    return {
        {"DuringThePause", 10, {}, 0, "Lock", {}, false},
        {"WhileWaitingForTheReply", 10, {Silent(27)}, 27, "", {}, false},
        {"DuringSynchronisation", 10, {Answer(27, kAccept)}, 27, "ProgressBegin:10", can3, true},
        {"WhileWaitingForABlockAnswer",
         10,
         {Answer(27, kAccept), Ask(kAskCrc), Silent(1029)},
         27 + 1029,
         "",
         can3,
         true},
        {"WhileWaitingForTheEndAnswer",
         10,
         {Answer(27, kAccept), Ask(kAskCrc), Answer(1029, kAck), Silent(1)},
         27 + 1029 + 1,
         "",
         can3,
         true},
    };
}

struct CancelParam {
    CancelCase c;
    Transport transport;
};

void PrintTo(const CancelParam& p, std::ostream* os) {
    *os << p.c.name << " over " << Name(p.transport);
}

std::vector<CancelParam> Params() {
    std::vector<CancelParam> params;
    for (const auto& c : Cases()) {
        params.push_back({c, Transport::Tcp});
        params.push_back({c, Transport::Pty});
    }
    return params;
}

class CancelledRun : public ::testing::TestWithParam<CancelParam> {};

TEST_P(CancelledRun, StopsFailsClosesAndUnlocks) {
    const CancelCase& c = GetParam().c;
    TempDir dir;
    StoppingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    ScriptedReader reader(GetParam().transport);
    const Bytes image = MakeImage(static_cast<std::size_t>(c.length));
    frontEnd.firmwarePath = dir.Write("image.bin", image);
    frontEnd.settings = reader.Settings();
    frontEnd.when = [&reader, &c](const StoppingFrontEnd& f) {
        return (c.atEvent.empty() || Saw(f, c.atEvent)) &&
               reader.WaitForBytes(c.stopAfter, std::chrono::milliseconds(0));
    };
    reader.Start(c.script);
    const UpgradeReport report = RunUpgrade(frontEnd, link, UpgradeCredentials());
    EXPECT_TRUE(reader.WaitForBytes(c.stopAfter + c.tail.size(), std::chrono::seconds(2)));
    const Bytes sent = reader.Finish();

    EXPECT_EQ(report.step, UpgradeStep::Interrupted);
    EXPECT_EQ(DescribeFailure(report), "interrupted");
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(link.HasSocket());
    EXPECT_FALSE(link.HoldsSerialPort());
    ASSERT_GE(sent.size(), c.stopAfter);
    EXPECT_EQ(Bytes(sent.begin() + static_cast<std::ptrdiff_t>(c.stopAfter), sent.end()), c.tail)
        << "what the tool sent after the stop";
    std::vector<std::string> tailEvents;
    if (c.transfer) {
        tailEvents.push_back("ProgressEnd");
    }
    tailEvents.push_back("SetStatusText:Upgrade Fail");
    tailEvents.push_back("Unlock");
    const auto& events = frontEnd.events();
    ASSERT_GE(events.size(), tailEvents.size());
    EXPECT_EQ(std::vector<std::string>(
                  events.end() - static_cast<std::ptrdiff_t>(tailEvents.size()), events.end()),
              tailEvents);
    EXPECT_EQ(frontEnd.EventsStartingWith("ShowMessage").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, CancelledRun, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<CancelParam>& param) {
                             return param.param.c.name + Name(param.param.transport);
                         });

}  // namespace
}  // namespace quill::test
