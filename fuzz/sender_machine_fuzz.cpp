// The XMODEM sender machine alone on simulated time (tests/core/machine_sim.h): no link, no line,
// so a run costs only the machine's own work.
//
// Input: byte 0 chooses the read limit (bit 0: serial 1000 ms, else TCP 3000 ms); bytes 1-2 the
// image length (0..4096). Then chunks of two bytes, a header h and a value v. h & 3 says what:
// 0 the reader's byte v answering the tool's next write, 1 the byte v after the previous one,
// 2 a burst of (h >> 2 & 7) + 1 bytes v at once, 3 an event from the tool's last write on: v & 3
// is a first stop, a second stop, the device gone (serial) or the connection closed (TCP). Each
// comes h >> 2 ms after what it follows for values below 56, else 950, 1000, 1050, 2950, 3000,
// 3050, 5000 or 20000 ms: both sides of both read limits, and time jumps past them.
//
// Checks: the machine ends within its step and time bounds; the bytes written have the allowed
// shape (fuzz/sender_checks.h) for the outcome; stops and losses end it only as the stop rule
// says; nothing is written after a second stop that ended the end of transmission; progress is
// shown and hidden once, one update per acknowledged block.
#include <cstdint>
#include <vector>

#include "fuzz/sender_checks.h"
#include "tests/core/machine_sim.h"
#include "upgrade/xmodem_sender.h"

using namespace quill;

namespace {

Ms Delay(std::uint8_t header) {
    static constexpr int kLongMs[] = {950, 1000, 1050, 2950, 3000, 3050, 5000, 20000};
    const int v = header >> 2;
    return Ms(v < 56 ? v : kLongMs[v - 56]);
}

class FuzzReader {
  public:
    FuzzReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Plays the chunks that follow the tool's latest write, up to the next one that answers a
    // later write.
    void operator()(sim::MachineSim& sim, std::span<const std::uint8_t>) { Release(sim); }
    void Release(sim::MachineSim& sim) {
        TimePoint last = sim.now();
        bool first = true;
        while (at_ + 1 < size_) {
            const std::uint8_t h = data_[at_];
            const std::uint8_t v = data_[at_ + 1];
            const int kind = h & 3;
            if (kind == 0 && !first) {
                return;  // answers the next write
            }
            first = false;
            at_ += 2;
            switch (kind) {
                case 0:
                case 1:
                    last += Delay(h);
                    sim.Deliver(std::span<const std::uint8_t>(&v, 1), last);
                    break;
                case 2: {
                    last += Delay(h);
                    const std::uint8_t burst[8] = {v, v, v, v, v, v, v, v};
                    sim.Deliver(std::span<const std::uint8_t>(burst, ((h >> 2) & 7u) + 1u), last);
                    break;
                }
                default: {
                    const TimePoint when = sim.now() + Delay(h);
                    switch (v & 3) {
                        case 0:
                            sim.StopAt(when);
                            firstStop = true;
                            break;
                        case 1:
                            sim.StopNowAt(when);
                            secondStop = true;
                            secondAt = when;
                            break;
                        case 2:
                            sim.LoseAt(when);
                            lost = true;
                            break;
                        default:
                            sim.CloseAt(when);
                            break;
                    }
                    break;
                }
            }
        }
    }

    bool firstStop = false;
    bool secondStop = false;
    bool lost = false;
    TimePoint secondAt{};

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

class Progress final : public XmodemObserver {
  public:
    void ProgressBegin(std::int32_t) override { ++begins; }
    void ProgressSet(std::int32_t position) override {
        QUILL_CHECK(position > last);
        last = position;
        ++sets;
    }
    void ProgressEnd() override { ++ends; }
    void FirstEotWritten() override { ++firstEots; }
    int begins = 0, sets = 0, ends = 0, firstEots = 0;
    std::int32_t last = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const LinkMode mode = (data[0] & 1) != 0 ? LinkMode::Serial : LinkMode::Tcp;
    const std::int32_t length = ((data[1] << 8) | data[2]) % 4097;
    static std::vector<std::uint8_t> image;  // the same bytes every run; built once
    if (image.empty()) {
        image.resize(4096);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
    }

    const XmodemLimits limits = XmodemLimitsFor(mode);
    Progress progress;
    XmodemSender sender(
        std::span<const std::uint8_t>(image.data(), static_cast<std::size_t>(length)), limits,
        &progress);
    const TimePoint start{};
    static sim::MachineSim sim(start);
    sim.Reset(start);
    FuzzReader reader(data + 3, size - 3);
    reader.Release(sim);
    sender.Start(sim.now());
    const int blocks = (length + 127) / 128;
    const int maxAwaits =
        2 * limits.syncTries + 2 * limits.sendsPerBlock * blocks + limits.eotSends;
    // Steps: a few for every wait of the limits, and one more for every byte of the reader's
    // that a window takes in (a crossing ask, a copy's answer, an answer after the EOT's).
    sim.Run(sender, reader, 8 * maxAwaits + 64 + 4 * static_cast<int>(size));

    QUILL_CHECK(sender.done());
    const XmodemOutcome& out = sender.result();
    // Every wait is bounded: a read limit, or a window for late answers (the late wait and
    // twice the lateness seen, which a block's 25 tries bound).
    QUILL_CHECK(sim.now() - start <=
                maxAwaits * (limits.lateWait + 2 * limits.sendsPerBlock * limits.readLimit));
    QUILL_CHECK(progress.begins == 1 && progress.ends == 1);
    QUILL_CHECK(progress.sets == out.detail.blocksAcknowledged);
    QUILL_CHECK(out.acknowledgedBytes == out.detail.blocksAcknowledged * out.detail.blockSize);
    QUILL_CHECK(out.eotAcknowledged == (out.end == UpgradeStep::Succeeded));
    QUILL_CHECK(out.end != UpgradeStep::Interrupted || (reader.firstStop || reader.secondStop));
    QUILL_CHECK(out.end != UpgradeStep::Interrupted || progress.firstEots == 0);
    QUILL_CHECK(out.end != UpgradeStep::SentUnconfirmed || progress.firstEots == 1);
    QUILL_CHECK(out.end != UpgradeStep::LinkLost || reader.lost);
    if (out.end == UpgradeStep::SentUnconfirmed && reader.secondStop) {
        for (const auto& w : sim.writes()) {
            QUILL_CHECK(w.at <= reader.secondAt);
        }
    }
    fuzz::CheckSenderOutput(sim.written(), image.data(), length, XmodemResultCode(out),
                            reader.firstStop || reader.secondStop);
    return 0;
}
