/*
 * Plays a MemoryReader's script against the tool's writes on simulated time: written bytes add up,
 * and once a step's expected count is reached its reply and every unprompted reply after it go out
 * at one arrival time. Also builds link settings per transport and reads the line's clock in
 * milliseconds.
 */
#include "memory_fixtures.h"

namespace quill::test {

void MemoryReader::Start(MemoryLine& line) {
    Play(line, line.Now());
}

void MemoryReader::Play(MemoryLine& line, TimePoint at) {
    while (step_ < script_.size()) {
        const Step& step = script_[step_];
        if (step.expect > heard_) {
            return;
        }
        // Subtracting keeps any bytes heard beyond this step's expect as credit toward the next
        // step.
        heard_ -= step.expect;
        if (!step.reply.empty()) {
            line.Deliver(step.reply.data(), static_cast<int>(step.reply.size()), at);
        }
        ++step_;
    }
}

void MemoryReader::OnToolBytes(MemoryLine& line, const std::uint8_t* /*bytes*/, int count) {
    heard_ += count;
    if (step_ >= script_.size() || heard_ < script_[step_].expect) {
        return;
    }
    auto arrived = line.Now();
    if (bitsPerSecond_ > 0) {
        // Ten bit times per byte of this write, in 64 bits to avoid overflow: 1029 bytes at 115200
        // bit/s give 10290000000 / 115200 = 89322 µs.
        arrived += std::chrono::microseconds(static_cast<std::int64_t>(count) * 10 * 1000000 /
                                             bitsPerSecond_);
    }
    Play(line, arrived + delay_);
}

LinkSettings MemorySettings(Transport transport, std::int32_t baudIndex) {
    LinkSettings s;
    if (transport == Transport::Pty) {
        s.mode = LinkMode::Serial;
        s.portName = "memory";
        s.baudIndex = baudIndex;
    } else {
        s.mode = LinkMode::Tcp;
        s.address = {127, 0, 0, 1};
        s.tcpPort = 1;
    }
    return s;
}

double SimMs(MemoryLine& line) {
    return std::chrono::duration<double, std::milli>(line.Now() - MemoryLine::Epoch()).count();
}

}  // namespace quill::test
