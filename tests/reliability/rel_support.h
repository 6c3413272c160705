// Reliability test support: the simulator as a child, a relay that spoils bytes between the tool
// and the simulator, and the engine run in this process with one link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/window_run.h"
#include "link/device_link.h"
#include "link/frontend.h"
#include "link/unique_fd.h"
#include "support.h"
#include "upgrade/upgrade_run.h"

namespace quill::rel {

using testing::Bytes;
using testing::Ms;
using SteadyClock = std::chrono::steady_clock;

// The simulator with its standard output read line by line. The child is killed (its pid only)
// when this goes out of scope before it ended.
class Sim {
  public:
    // `args` follow the program name. TCP: "--tcp 0" is added unless args give --pty.
    explicit Sim(std::vector<std::string> args);
    int port() const { return port_; }
    bool ready() const { return ready_; }
    // The next session summary as fields ("verdict", "reason", "complete", "sha256", ...);
    // empty when none came within `limit`.
    std::map<std::string, std::string> NextSummary(Ms limit = Ms(15000));
    testing::RunResult Stop() { return child_.Terminate(Ms(5000)); }
    testing::Child& child() { return child_; }

  private:
    testing::Child child_;
    int port_ = 0;
    bool ready_ = false;
};

// What the relay does to the traffic. Blocks count distinct blocks from 1 in order of arrival;
// answers count the simulator's ACKs from 1 (the EOT's ACK included).
struct Spoil {
    // Tool to reader, on the first send of block N only.
    int flipByteInBlock = 0;  // one data byte inverted: the check fails
    int dropByteInBlock = 0;  // the block arrives one byte short
    int addByteInBlock = 0;   // one extra byte inside the block
    // Reader to tool.
    enum class Ack { Keep, Lose, Garbage, GarbageBefore, Double, CanBefore, CanCan };
    int ack = 0;  // which ACK
    Ack ackSpoil = Ack::Keep;
    Bytes beforeFirstAsk;  // e.g. a boot banner
    int extraAsks = 0;     // the first ask is repeated this many times more (stale asks)
    bool canBeforeFirstAsk = false;
    bool canCanForFirstAsk = false;  // the first ask becomes CAN CAN
    // The reader closes the connection: 0 never; 1 when the frame came (no reply); 2 after the
    // reply, before any ask; 3 when block `closeBlock` arrives; 4 when the first EOT arrives.
    int closeWhen = 0;
    int closeBlock = 0;
};

// Listens on 127.0.0.1 port 0; serves one tool connection by connecting to the simulator at
// `simPort` and passing bytes both ways as `spoil` says. Every wait is bounded: the accept by
// 10 s, the whole relay by 60 s.
class Relay {
  public:
    Relay(int simPort, Spoil spoil);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    int port() const { return port_; }
    void Join();

  private:
    void Serve();
    int simPort_;
    Spoil spoil_;
    int port_ = 0;
    UniqueFd listener_;
    std::thread thread_;
};

// A front end that keeps what the run showed.
class EngineFrontEnd : public WindowFrontEnd {
  public:
    void SetStatusText(std::string_view text) override { status = std::string(text); }
    void ShowMessage(std::string_view text) override { messages.emplace_back(text); }
    void LockControls() override {}
    void UnlockControls() override {}
    void TransferBegan(std::int32_t, const StallWatch&) override { ++progressBegins; }
    void TransferEnded() override { ++progressEnds; }
    bool ExchangeData(bool fromControls, std::string& text) override {
        if (fromControls) {
            text = path;
        }
        return true;
    }
    LinkSettingsRead ReadLinkSettings() override { return settings; }

    std::string path;
    LinkSettings settings;
    std::string status;
    std::vector<std::string> messages;
    int progressBegins = 0;
    int progressEnds = 0;
};

LinkSettings TcpTo(int port);
LinkSettings SerialAt(const std::string& device, int baudIndex = 4);

// Open descriptors of this process and its resident set in KiB.
int OpenFdCount();
long ResidentKiB();

}  // namespace quill::rel
