/*
 * Test-side helpers for the simulator tests. SimProcess starts the simulator with its stdout on a
 * pipe, reads that output line by line and reaps the process. The socket and byte helpers play the
 * reader's peer, and the builders lay out frames and blocks byte by byte. RunTranscript ties these
 * together: it drives one whole session over TCP and records each answer as a letter, so a test
 * compares one string. RandomImage, ReadFile and WriteFile move images between tests and the
 * simulator, and Sha256Of gives the hash that summary lines are compared against.
 */
#include "tests/sim/sim_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "sim/sha256.h"
#include "tests/common/sim_summary.h"

namespace simtest {

using Clock = std::chrono::steady_clock;

namespace {

// CRC-16/XMODEM bit by bit (polynomial 0x1021, initial 0, nothing reflected): written here
// rather than taken from the tool, so the blocks it builds check the simulator independently.
std::uint16_t Crc16Bitwise(const std::uint8_t* data, std::size_t count) {
    // Each byte is XORed into the top byte, then eight shifts divide by the polynomial. For the
    // single byte 0x01 the register starts at 0x0100, reaches 0x8000 after seven plain shifts, and
    // the last shift gives 0x1021.
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 because poll treats a negative timeout as waiting forever; a passed deadline
    // thus becomes one non-blocking check.
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args) : SimProcess(SimPath(), args) {}

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // raw points into argv's strings, which live past the execv call; the list ends with nullptr
    // as execv requires.
    std::vector<char*> raw;
    for (auto& arg : argv) {
        raw.push_back(arg.data());
    }
    raw.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 does not carry O_CLOEXEC to the new descriptor, so only stdout survives exec while
        // both original pipe ends close; stderr stays shared with the test.
        dup2(pipeFds[1], STDOUT_FILENO);
        execv(raw[0], raw.data());
        // Reached only when execv fails, so Wait then reports 127.
        _exit(127);
    }
    // The parent closes its write end so that reads see end of file once the child has exited.
    close(pipeFds[1]);
    out_ = pipeFds[0];
}

SimProcess::~SimProcess() {
    // A process never reaped by Wait is killed and reaped here, so no child outlives its test.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
        close(out_);
    }
}

// pending_ keeps the bytes after a newline for the next call, and the deadline covers the whole
// call. An empty string comes back on timeout, end of file or error, and it cannot be told apart
// from an empty line.
std::string SimProcess::ReadLine(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        pollfd watch{out_, POLLIN, 0};
        if (out_ < 0 || poll(&watch, 1, MsLeft(deadline)) <= 0) {
            return {};
        }
        char chunk[512];
        const ssize_t got = read(out_, chunk, sizeof chunk);
        if (got <= 0) {
            return {};
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

int SimProcess::WaitListening(int timeoutMs) {
    const std::string line = ReadLine(timeoutMs);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
        return 0;
    }
    // atoi reads the digits after the prefix; a line that does not start with the prefix,
    // including a timeout's empty line, yields 0.
    return std::atoi(line.c_str() + prefix.size());
}

// Polls with WNOHANG every 10 ms and caches the result, so later calls return at once. A normal
// exit gives its code and a signal gives 128 plus its number (143 for SIGTERM). A timeout kills
// the process and returns -1.
int SimProcess::Wait(int timeoutMs) {
    if (exited_) {
        return status_;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exited_ = true;
            status_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void SimProcess::Signal(int signal) {
    if (pid_ > 0 && !exited_) {
        kill(pid_, signal);
    }
}

std::map<std::string, std::string> ParseSummary(const std::string& line) {
    return quill::testkit::ParseSimSummary(line);
}

int ConnectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If socket failed, fd is -1 and connect fails as well, so that case also returns -1.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    // TCP_NODELAY sends small writes, such as a lone EOT, at once instead of holding them back to
    // be joined.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool SendAll(int fd, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into a false return instead of SIGPIPE. A
        // short send is resumed from where it stopped.
        const ssize_t put = send(fd, bytes, count, MSG_NOSIGNAL);
        if (put <= 0) {
            return false;
        }
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

bool SendAll(int fd, const Bytes& bytes) {
    return SendAll(fd, bytes.data(), bytes.size());
}

int ReadByteWithin(int fd, int timeoutMs) {
    pollfd watch{fd, POLLIN, 0};
    if (poll(&watch, 1, timeoutMs) <= 0) {
        return -1;
    }
    std::uint8_t byte = 0;
    const ssize_t got = read(fd, &byte, 1);
    // -1 means nothing arrived in time or poll failed; -2 means read gave end of file or an error.
    // RunTranscript records these as T and Z.
    return got == 1 ? byte : -2;
}

Bytes ReadBurst(int fd, std::size_t count, int timeoutMs, int quietMs) {
    Bytes bytes;
    // Only the first byte may take the whole timeout; each later byte must follow within quietMs,
    // so a pause ends the burst early.
    int wait = timeoutMs;
    while (bytes.size() < count) {
        const int byte = ReadByteWithin(fd, wait);
        if (byte < 0) {
            break;
        }
        bytes.push_back(static_cast<std::uint8_t>(byte));
        wait = quietMs;
    }
    return bytes;
}

Bytes BuildFrame(const FrameFields& fields) {
    // The frame holds 4 header bytes, then user and password zero-filled or cut to 12 and 6 bytes,
    // the length big-endian, and one check byte: 27 bytes in all.
    Bytes frame{fields.head0, fields.head1, fields.lengthByte, fields.command};
    Bytes user(12, 0);
    Bytes password(6, 0);
    std::memcpy(user.data(), fields.user.data(), std::min<std::size_t>(12, fields.user.size()));
    std::memcpy(password.data(), fields.password.data(),
                std::min<std::size_t>(6, fields.password.size()));
    frame.insert(frame.end(), user.begin(), user.end());
    frame.insert(frame.end(), password.begin(), password.end());
    for (int shift = 24; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<std::uint8_t>(fields.length >> shift));
    }
    unsigned sum = 0;
    for (const std::uint8_t b : frame) {
        sum += b;
    }
    // The check makes all 27 bytes sum to checkOffset modulo 256. For example, a sum of 0x1234 has
    // low byte 0x34, the check is 0xCC, and 0x34 + 0xCC = 0x100.
    frame.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF) + fields.checkOffset));
    return frame;
}

Bytes BuildBlock(int blockSize, std::uint8_t number, const Bytes& image, std::size_t offset) {
    // The block is laid out in place at its final size: header, data field, check.
    const bool crc = blockSize == 1024;
    const std::size_t size = static_cast<std::size_t>(blockSize);
    Bytes block(3 + size + (crc ? 2 : 1), 0);
    block[0] = crc ? 0x02 : 0x01;
    block[1] = number;
    block[2] = static_cast<std::uint8_t>(0xFF - number);
    // offset must not exceed image.size(). A short last block keeps take bytes, puts 0x1A right
    // after them and leaves the rest 0.
    const std::size_t take = std::min<std::size_t>(image.size() - offset, size);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), take, block.begin() + 3);
    if (take < size) {
        block[3 + take] = 0x1A;
    }
    const std::uint8_t* data = block.data() + 3;
    if (crc) {
        const std::uint16_t check = Crc16Bitwise(data, size);
        // The CRC covers the whole data field, fill included, and is stored high byte first.
        block[3 + size] = static_cast<std::uint8_t>(check >> 8);
        block[4 + size] = static_cast<std::uint8_t>(check);
    } else {
        unsigned sum = 0;
        for (std::size_t i = 0; i < size; ++i) {
            sum += data[i];
        }
        block[3 + size] = static_cast<std::uint8_t>(sum);
    }
    return block;
}

Bytes RandomImage(std::size_t size, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so a test rebuilds an image to compare
    // rather than storing it; each byte is the low 8 bits of one draw.
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string Sha256Of(const Bytes& bytes, std::size_t count) {
    // count is clamped to the size, so hashing a prefix never reads past the end.
    return sim::Sha256Hex(bytes.data(), std::min(count, bytes.size()));
}

}  // namespace simtest

namespace simtest {

// The text is reply:XX for the status byte of the 5-byte reply, or reply:len=N when fewer bytes
// came; then sync:, b1:, b2: and so on, and eot:, each followed by one letter per byte read.
std::string RunTranscript(int port, const Bytes& image, int blockSize, int answerMs) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) {
        return "no-connection";
    }
    std::string text;
    auto letter = [](int byte) -> char {
        switch (byte) {
            case 'C':
                return 'C';
            case 0x15:
                return 'N';
            case 0x06:
                return 'A';
            case 0x18:
                return 'X';
            case -1:
                return 'T';
            case -2:
                return 'Z';
            default:
                return 'G';
        }
    };
    auto finish = [&]() {
        close(fd);
        return text;
    };
    FrameFields fields;
    fields.length = static_cast<std::uint32_t>(image.size());
    SendAll(fd, BuildFrame(fields));
    const Bytes reply = ReadBurst(fd, 5, 2000, 300);
    char hex[8];
    if (reply.size() == 5) {
        std::snprintf(hex, sizeof hex, "%02X", unsigned{reply[3]});
        text = std::string("reply:") + hex;
    } else {
        text = "reply:len=" + std::to_string(reply.size());
    }
    // Only status 00 goes on to the transfer; a refusal ends the text at its reply token, such as
    // reply:42.
    if (reply.size() != 5 || reply[3] != 0) {
        return finish();
    }
    const std::uint8_t ack = 0x06;
    const std::uint8_t cans[3] = {0x18, 0x18, 0x18};
    // Reads one answer; true when the run must stop (cancelled or closed).
    auto answer = [&](std::string& tokens, int* byte) {
        *byte = ReadByteWithin(fd, answerMs);
        tokens += letter(*byte);
        // A single CAN is recorded and the next byte is read; a second CAN in a row is answered
        // with ACK and ends the run.
        if (*byte == 0x18) {
            *byte = ReadByteWithin(fd, answerMs);
            tokens += letter(*byte);
            if (*byte == 0x18) {
                SendAll(fd, &ack, 1);
                return true;
            }
        }
        // -2 means the peer closed, so nothing more can be read.
        return *byte == -2;
    };
    text += " sync:";
    int byte = -1;
    // Stray bytes (G) and timeouts (T) are read past, up to 20 reads, until an ask comes; NAK is
    // taken as an ask just like C.
    for (int tries = 0; tries < 20 && byte != 'C' && byte != 0x15; ++tries) {
        if (answer(text, &byte)) {
            return finish();
        }
    }
    if (byte != 'C' && byte != 0x15) {
        return finish();
    }
    // The block number is one byte and wraps after 255, while the bN token keeps counting.
    std::uint8_t number = 1;
    for (std::size_t offset = 0; offset < image.size();
         offset += static_cast<std::size_t>(blockSize)) {
        const Bytes block = BuildBlock(blockSize, number, image, offset);
        text += " b" + std::to_string(offset / static_cast<std::size_t>(blockSize) + 1) + ":";
        bool acked = false;
        // Each block is sent up to 3 times; any answer other than ACK resends it. Three failures
        // end the run with three CAN bytes.
        for (int send = 0; send < 3 && !acked; ++send) {
            SendAll(fd, block);
            if (answer(text, &byte)) {
                return finish();
            }
            acked = byte == 0x06;
        }
        if (!acked) {
            SendAll(fd, cans, 3);
            return finish();
        }
        ++number;
    }
    text += " eot:";
    const std::uint8_t eot = 0x04;
    // EOT is resent up to 3 times until it is acknowledged or the run must stop.
    for (int send = 0; send < 3; ++send) {
        SendAll(fd, &eot, 1);
        if (answer(text, &byte) || byte == 0x06) {
            break;
        }
    }
    return finish();
}

}  // namespace simtest
