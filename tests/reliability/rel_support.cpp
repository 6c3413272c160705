/*
 * Gives the reliability tests their helpers. Sim starts the simulator process and reads its first
 * line to learn its TCP port, or that its pty line is up. Relay listens on a loopback port, takes
 * one connection from the tool, connects on to the simulator, and passes bytes both ways on its
 * own thread, spoiling them as its Spoil asks. Join, or the destructor, waits for that thread, so
 * a test calls it before checking what the simulator stored. TcpTo and SerialAt build link
 * settings, and the last two functions measure the process's own descriptors and memory.
 */
#include "rel_support.h"
#include "tests/common/sim_summary.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace quill::rel {
namespace {

// The XMODEM control bytes the relay reads or writes; kGarbage is the byte that takes the place of
// a spoiled ack.
constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18,
                       kGarbage = 0x3F;
// Size of the tool's first message and of the reader's reply to it, both passed whole before any
// XMODEM traffic.
constexpr std::size_t kFrame = 27, kReply = 5;

// Loops over partial sends until every byte is out; MSG_NOSIGNAL turns a closed peer into a false
// return instead of SIGPIPE. An empty buffer returns true without a call.
bool SendAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The argv is built in a lambda because child_ is started in the initializer list; without --pty
// the simulator is asked for TCP port 0, so the system picks a free port.
Sim::Sim(std::vector<std::string> args)
    : child_([&] {
          testing::SpawnOptions options;
          options.argv = {testing::SimPath()};
          bool pty = false;
          for (const std::string& a : args) {
              pty = pty || a == "--pty";
          }
          if (!pty) {
              options.argv.insert(options.argv.end(), {"--tcp", "0"});
          }
          options.argv.insert(options.argv.end(), args.begin(), args.end());
          return options;
      }()) {
    const std::string line = child_.WaitForLine("", Ms(10000));
    if (line.rfind("listening on 127.0.0.1:", 0) == 0) {
        port_ = std::atoi(line.c_str() + 23);
        ready_ = port_ > 0;
    } else {
        ready_ = line.rfind("serial line at ", 0) == 0;
    }
}

std::map<std::string, std::string> Sim::NextSummary(Ms limit) {
    // Each call consumes the next "session " line, so a test reads one summary for each session.
    return testkit::ParseSimSummary(child_.WaitForLine("session ", limit));
}

// Binding port 0 on loopback gets a free port; any failed step aborts. The thread starts last, so
// Serve sees a listening socket.
Relay::Relay(int simPort, Spoil spoil) : simPort_(simPort), spoil_(std::move(spoil)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (!listener_ ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

Relay::~Relay() {
    Join();
}

// Safe to call twice: a joined thread is no longer joinable.
void Relay::Join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Relay::Serve() {
    // The whole session is bounded at 60 s, and waiting for the tool to connect at 10 s; on either
    // limit the relay returns and both sockets close.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
    pollfd wait{listener_.get(), POLLIN, 0};
    if (::poll(&wait, 1, 10000) != 1) {
        return;
    }
    UniqueFd tool(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    UniqueFd sim(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(simPort_));
    if (!tool || !sim ||
        ::connect(sim.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return;
    }
    // Without Nagle delay, single ack bytes go out at once instead of being merged with later
    // ones.
    const int one = 1;
    ::setsockopt(sim.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(tool.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    Bytes fromTool;
    bool frameDone = false;
    bool blockSeen = false;
    bool firstAskDone = false;
    bool eotSeen = false;
    int lastNumber = -1;
    int blockIndex = 0;
    int spoiledIndex = 0;
    // The reader's reply bytes still to pass untouched.
    std::size_t replyLeft = kReply;
    int acks = 0;
    bool toolEnded = false;
    bool simEnded = false;

    // Takes whole messages off the front of what the tool sent; false when the reader closes.
    auto forwardTool = [&]() -> bool {
        while (!fromTool.empty()) {
            std::size_t unit = 1;
            if (!frameDone) {
                // Before the frame, a message is 27 bytes; after it, STX starts a 1029-byte block
                // (3 header, 1024 data, 2 CRC) and SOH a 132-byte block (3, 128, 1 checksum); any
                // other byte goes alone.
                unit = kFrame;
            } else if (fromTool[0] == kStx) {
                unit = 1029;
            } else if (fromTool[0] == kSoh) {
                unit = 132;
            }
            // A partial message stays buffered until a later receive completes it.
            if (fromTool.size() < unit) {
                return true;
            }
            Bytes message(fromTool.begin(), fromTool.begin() + static_cast<long>(unit));
            fromTool.erase(fromTool.begin(), fromTool.begin() + static_cast<long>(unit));
            if (!frameDone) {
                frameDone = true;
                if (spoil_.closeWhen == 1) {
                    return false;
                }
            } else if (unit > 1) {
                blockSeen = true;
                // A new block number bumps blockIndex and a resend keeps it: blocks numbered 1, 2,
                // 2, 3 get indexes 1, 2, 2, 3.
                if (message[1] != lastNumber) {
                    lastNumber = message[1];
                    ++blockIndex;
                }
                if (spoil_.closeWhen == 3 && blockIndex == spoil_.closeBlock) {
                    return false;
                }
                // Only the first send of a block is spoiled, since spoiledIndex then equals
                // blockIndex, so the tool's resend arrives intact. Byte 17 of the data, after the
                // 3-byte header, is inverted, removed or doubled with 0x55.
                if (spoiledIndex != blockIndex) {
                    if (blockIndex == spoil_.flipByteInBlock) {
                        message[3 + 17] ^= 0xFF;
                        spoiledIndex = blockIndex;
                    } else if (blockIndex == spoil_.dropByteInBlock) {
                        message.erase(message.begin() + 3 + 17);
                        spoiledIndex = blockIndex;
                    } else if (blockIndex == spoil_.addByteInBlock) {
                        message.insert(message.begin() + 3 + 17, 0x55);
                        spoiledIndex = blockIndex;
                    }
                }
            } else if (message[0] == kEot) {
                blockSeen = true;
                // Closes on the first EOT only; later EOTs pass.
                if (spoil_.closeWhen == 4 && !eotSeen) {
                    return false;
                }
                eotSeen = true;
            }
            if (!SendAll(sim.get(), message)) {
                return false;
            }
        }
        return true;
    };
    // Adds one answer of the reader to `toTool`, spoiled as asked; false when the reader closes
    // after it. What one receive from the reader brought goes on in one send, so the 5-byte
    // reply reaches the tool's one read of it whole.
    Bytes toTool;
    auto forwardSim = [&](std::uint8_t byte) -> bool {
        Bytes out{byte};
        // The first five bytes from the reader are its reply, passed as they are; with closeWhen 2
        // the relay closes after the fifth.
        if (replyLeft > 0) {
            --replyLeft;
            toTool.push_back(byte);
            return !(replyLeft == 0 && spoil_.closeWhen == 2);
        }
        // The first ask before any block is replaced by an optional CAN, the banner bytes, then
        // either CAN CAN or the ask repeated extraAsks + 1 times: extraAsks 3 sends four asks.
        if (!blockSeen && (byte == 'C' || byte == kNak) && !firstAskDone) {
            firstAskDone = true;
            out.clear();
            if (spoil_.canBeforeFirstAsk) {
                out.push_back(kCan);
            }
            out.insert(out.end(), spoil_.beforeFirstAsk.begin(), spoil_.beforeFirstAsk.end());
            if (spoil_.canCanForFirstAsk) {
                out.insert(out.end(), {kCan, kCan});
            } else {
                out.insert(out.end(), static_cast<std::size_t>(spoil_.extraAsks) + 1, byte);
            }
        } else if (byte == kAck && ++acks == spoil_.ack) {
            switch (spoil_.ackSpoil) {
                case Spoil::Ack::Keep:
                    break;
                case Spoil::Ack::Lose:
                    out.clear();
                    break;
                case Spoil::Ack::Garbage:
                    out = {kGarbage};
                    break;
                case Spoil::Ack::GarbageBefore:
                    out = {kGarbage, kAck};
                    break;
                case Spoil::Ack::Double:
                    out = {kAck, kAck};
                    break;
                case Spoil::Ack::CanBefore:
                    out = {kCan, kAck};
                    break;
                case Spoil::Ack::CanCan:
                    out = {kCan, kCan};
                    break;
            }
        }
        toTool.insert(toTool.end(), out.begin(), out.end());
        return true;
    };

    while (!(toolEnded && simEnded) && SteadyClock::now() < deadline) {
        pollfd fds[2] = {{tool.get(), static_cast<short>(toolEnded ? 0 : POLLIN), 0},
                         {sim.get(), static_cast<short>(simEnded ? 0 : POLLIN), 0}};
        // The 100 ms poll keeps the 60 s deadline checked while both sides are quiet.
        if (::poll(fds, 2, 100) <= 0) {
            continue;
        }
        std::uint8_t buffer[4096];
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(tool.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                // Half-closing toward the simulator lets it see the end while its remaining output
                // is still relayed.
                toolEnded = true;
                ::shutdown(sim.get(), SHUT_WR);
            } else {
                fromTool.insert(fromTool.end(), buffer, buffer + n);
                if (!forwardTool()) {
                    return;  // the reader closes: both connections end here
                }
            }
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(sim.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                simEnded = true;
                ::shutdown(tool.get(), SHUT_WR);
            } else {
                // A receive from the reader goes out in one send; bytes after the one that closes
                // are dropped, but those before it still reach the tool.
                toTool.clear();
                bool closing = false;
                for (ssize_t i = 0; i < n && !closing; ++i) {
                    closing = !forwardSim(buffer[i]);
                }
                if (!SendAll(tool.get(), toTool) || closing) {
                    return;
                }
            }
        }
    }
}

LinkSettings TcpTo(int port) {
    LinkSettings settings;
    settings.mode = LinkMode::Tcp;
    settings.address = {127, 0, 0, 1};
    settings.tcpPort = port;
    return settings;
}

LinkSettings SerialAt(const std::string& device, int baudIndex) {
    LinkSettings settings;
    settings.mode = LinkMode::Serial;
    settings.portName = device;
    settings.baudIndex = baudIndex;
    return settings;
}

int OpenFdCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
        // opendir holds a descriptor of its own while counting, which is not counted; when opendir
        // fails the result is 0.
        --count;  // the directory's own descriptor
    }
    return count;
}

long ResidentKiB() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    // statm's second field is resident pages; with 4096-byte pages, 300 pages give 1200 KiB. A
    // failed open or read gives 0.
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace quill::rel
