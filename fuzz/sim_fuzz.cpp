// The simulated reader's frame check and XMODEM receiver against arbitrary tool bytes.
//
// Input: one byte of options (bit 0: checksum flavour; bits 1..3 pick a fault), then everything
// the tool says, starting with the request frame. The bytes go into one end of a socket pair
// whose sending side is then shut, so the session ends as soon as the stream is used up (no
// time-outs). Checks: the session ends; the kept image is whole blocks and never more than the
// requested length rounded up to blocks; every byte the reader sent back is one it may send
// (the 5-byte reply, then only asks, ACK, NAK, CAN and the garbage byte of a fault); a complete
// session holds at least the requested bytes.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/line.h"
#include "sim/options.h"
#include "sim/session.h"
#include "sim/wire.h"

#define SIM_CHECK(condition)                                                                   \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace {

const std::atomic<int> g_never{0};

sim::Options OptionsOf(std::uint8_t choice) {
    sim::Options options;
    options.tcp = true;
    options.flavour = (choice & 1) != 0 ? sim::Flavour::Checksum : sim::Flavour::Crc;
    switch ((choice >> 1) & 7) {
        case 1:
            options.faults.dropAcks = {1, 3};
            break;
        case 2:
            options.faults.garbageAcks = {2};
            options.faults.nakBlocks = {{1, 2}};
            break;
        case 3:
            options.faults.cancelAtBlock = 3;
            break;
        case 4:
            options.faults.silentAfterBlock = 2;
            break;
        case 5:
            options.faults.eotNaks = 2;
            options.faults.closeAtBlock = 5;
            break;
        default:
            break;
    }
    return options;
}

// Reads what the reader answered; the reader's side is closed by then, so this never waits.
std::vector<std::uint8_t> Drain(int fd) {
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) {
            return out;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 200000) {
        return 0;
    }
    const sim::Options options = OptionsOf(data[0]);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::abort();
    }
    // The stream must fit the socket buffers, since nothing reads while it is written.
    int room = 1 << 21;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    std::size_t done = 1;
    while (done < size) {
        const ssize_t n = ::send(pair[0], data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) {
            break;  // a stream too large for the buffers is fuzzed cut short
        }
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[0], SHUT_WR);

    sim::SessionResult result;
    {
        sim::Line line(pair[1], false, 0, 0, &g_never);
        sim::RunSession(line, options, result);
    }
    ::close(pair[1]);
    const std::vector<std::uint8_t> answers = Drain(pair[0]);
    ::close(pair[0]);

    const std::size_t blockSize = options.flavour == sim::Flavour::Crc ? 1024 : 128;
    SIM_CHECK(result.image.size() == static_cast<std::size_t>(result.blocks) * blockSize);
    const std::size_t maxBlocks = (result.requested + blockSize - 1) / blockSize;
    SIM_CHECK(static_cast<std::size_t>(result.blocks) <= maxBlocks);
    if (result.complete()) {
        SIM_CHECK(result.accepted && result.image.size() >= result.requested);
        SIM_CHECK(result.reason == "ok");
    }
    if (!result.accepted) {
        SIM_CHECK(result.blocks == 0);
    }
    // The reply first (when a whole frame came), then single answer bytes.
    std::size_t at = 0;
    if (answers.size() >= sim::kReplyLength) {
        SIM_CHECK(answers[0] == 0x0A && answers[2] == 0x30);
        std::uint8_t sum = 0;
        for (int i = 0; i < sim::kReplyLength; ++i) {
            sum = static_cast<std::uint8_t>(sum + answers[static_cast<std::size_t>(i)]);
        }
        SIM_CHECK(sum == 0);
        SIM_CHECK((answers[3] == 0) == result.accepted);
        at = sim::kReplyLength;
    } else {
        SIM_CHECK(answers.empty() && !result.accepted);
    }
    const std::uint8_t ask = options.flavour == sim::Flavour::Crc ? sim::kCrcAsk : sim::kNak;
    for (; at < answers.size(); ++at) {
        const std::uint8_t b = answers[at];
        SIM_CHECK(result.accepted);
        SIM_CHECK(b == ask || b == sim::kAck || b == sim::kNak || b == sim::kCan ||
                  b == sim::kGarbage);
    }
    SIM_CHECK(!result.image.empty() || std::string(result.Padding()) == "none");
    (void)result.Summary(1, options.flavour);
    return 0;
}
