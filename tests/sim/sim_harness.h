// Test-side pieces around the simulator: the process, its output lines, and a raw sender.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/common/temp_dir.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

// The simulator as a child process with its standard output on a pipe. The destructor kills
// exactly this pid if it is still running.
class SimProcess {
  public:
    explicit SimProcess(const std::vector<std::string>& args);
    // Another test program (the paced serial line) in the same way.
    SimProcess(const std::string& program, const std::vector<std::string>& args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The next line of standard output without its newline; "" after timeoutMs or at its end.
    std::string ReadLine(int timeoutMs);
    // Reads the readiness line; for TCP returns the port (0 when the line was not one).
    int WaitListening(int timeoutMs = 5000);
    // Exit status, or -1 when it had not ended after timeoutMs (it is then killed).
    int Wait(int timeoutMs);
    void Signal(int signal);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    bool exited_ = false;
    int status_ = -1;
};

// One summary line taken apart: "session", "verdict" and every key=value field.
std::map<std::string, std::string> ParseSummary(const std::string& line);

// A TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// Sends everything; false on failure.
bool SendAll(int fd, const std::uint8_t* bytes, std::size_t count);
bool SendAll(int fd, const Bytes& bytes);
// One byte within timeoutMs: 0..255, -1 on timeout, -2 when the peer closed.
int ReadByteWithin(int fd, int timeoutMs);
// Up to `count` bytes: waits timeoutMs for the first, then until quietMs pass without more.
Bytes ReadBurst(int fd, std::size_t count, int timeoutMs, int quietMs);

// The request frame as the tool builds it, from fields the test may spoil.
struct FrameFields {
    std::uint8_t head0 = 0x0A, head1 = 0xFF, lengthByte = 0x18, command = 0x30;
    std::string user = "admin";
    std::string password = "12345";
    std::uint32_t length = 0;
    int checkOffset = 0;  // added to the correct check byte
};
Bytes BuildFrame(const FrameFields& fields);

// An XMODEM block of 1024 (STX, CRC) or 128 (SOH, checksum) bytes for image[offset..], with
// 0x1A then 0x00 after a short tail.
Bytes BuildBlock(int blockSize, std::uint8_t number, const Bytes& image, std::size_t offset);

Bytes RandomImage(std::size_t size, unsigned seed);
using quill::testkit::TempDir;
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
std::string Sha256Of(const Bytes& bytes, std::size_t count);

inline const char* SimPath() {
    return QUILLMERE_SIM_PATH;
}

inline const char* PacedRelayPath() {
    return QUILLMERE_PACED_RELAY_PATH;
}

// A started simulator with one sender connection that has been accepted (reply 0x00 read,
// first ask consumed). Send() writes and reads the one answer.
struct Accepted {
    SimProcess sim;
    int fd = -1;
    Accepted(const std::vector<std::string>& args, std::uint32_t length, std::uint8_t ask = 'C')
        : sim(args) {
        const int port = sim.WaitListening();
        EXPECT_GT(port, 0);
        fd = ConnectLoopback(port);
        FrameFields fields;
        fields.length = length;
        SendAll(fd, BuildFrame(fields));
        const Bytes reply = ReadBurst(fd, 5, 2000, 100);
        EXPECT_EQ(reply.size(), 5u);
        EXPECT_EQ(reply.size() == 5 ? reply[3] : 0xEE, 0);
        EXPECT_EQ(ReadByteWithin(fd, 2000), ask);
    }
    ~Accepted() {
        if (fd >= 0) {
            close(fd);
        }
    }
    int Send(const Bytes& bytes) {
        SendAll(fd, bytes);
        return ReadByteWithin(fd, 2000);
    }
    int SendByte(std::uint8_t byte) { return Send(Bytes{byte}); }
    std::map<std::string, std::string> Summary() {
        close(fd);
        fd = -1;
        return ParseSummary(sim.ReadLine(15000));
    }
};

}  // namespace simtest

namespace simtest {

// Plays a well-behaved sender over TCP and writes down what the simulator answered:
//   reply:XX (byte 3 of a 5-byte reply) or reply:len=N, then sync:..., bK:..., eot:...
// with one letter per read: C ask, N NAK, A ACK, X CAN, G any other byte, T nothing within
// answerMs, Z connection closed. A block or the EOT is sent at most 3 times; the sender then
// gives up with three CAN. Two CAN in a row are answered with ACK and end the run.
std::string RunTranscript(int port, const Bytes& image, int blockSize, int answerMs = 800);

}  // namespace simtest
