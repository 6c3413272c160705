// Interoperability: lrzsz's sx, a sender written elsewhere, and the real engine over TCP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/engine_frontend.h"
#include "tests/sim/sim_harness.h"

namespace simtest {
namespace {

constexpr const char* kSx = "/usr/bin/sx";

// Sends the request frame over `fd`, reads the reply, then lets sx carry on over the same
// socket. Returns sx's exit status, or -1 when it had to be killed after 30 s.
int RunSxOverSocket(int fd, const std::string& file, std::size_t length, bool oneK) {
    FrameFields fields;
    fields.length = static_cast<std::uint32_t>(length);
    SendAll(fd, BuildFrame(fields));
    const Bytes reply = ReadBurst(fd, 5, 2000, 100);
    if (reply.size() != 5 || reply[3] != 0) {
        return -2;
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        if (oneK) {
            execl(kSx, "sx", "-k", "-q", file.c_str(), static_cast<char*>(nullptr));
        } else {
            execl(kSx, "sx", "-q", file.c_str(), static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    close(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct SxCase {
    const char* name;
    const char* flavour;
    bool oneK;
    std::size_t size;
    const char* padding;  // sx pads a short last block with a run of 0x1A, which reads as bad
    friend void PrintTo(const SxCase& c, std::ostream* os) { *os << c.name; }
};

class Sx : public ::testing::TestWithParam<SxCase> {};

TEST_P(Sx, SavedImageEqualsTheFileSent) {
    if (access(kSx, X_OK) != 0) {
        GTEST_SKIP() << "lrzsz is not installed";
    }
    const SxCase& c = GetParam();
    TempDir dir;
    const Bytes image = RandomImage(c.size, 77);
    WriteFile((dir / "fw.bin"), image);
    SimProcess sim({"--tcp", "0", "--flavour", c.flavour, "--save", (dir / "saved.bin")});
    const int fd = ConnectLoopback(sim.WaitListening());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(RunSxOverSocket(fd, (dir / "fw.bin"), c.size, c.oneK), 0);
    const auto s = ParseSummary(sim.ReadLine(10000));
    EXPECT_EQ(s.at("reason"), "ok");
    EXPECT_EQ(s.at("complete"), "yes");
    EXPECT_EQ(s.at("padding"), c.padding);
    EXPECT_EQ(s.at("sha256"), Sha256Of(image, image.size()));
    EXPECT_EQ(sim.Wait(10000), 0);
    EXPECT_EQ(ReadFile((dir / "saved.bin")), image);
}

// sx -k sends a tail of 896 bytes or less in 128-byte blocks, which a reader that asked for
// 1024-byte blocks refuses; the sizes here keep every block at 1024.
INSTANTIATE_TEST_SUITE_P(Sim, Sx,
                         ::testing::Values(SxCase{"OneKPadded", "crc", true, 3000, "bad"},
                                           SxCase{"OneKWholeBlocks", "crc", true, 2048, "ok"},
                                           SxCase{"ChecksumPadded", "checksum", false, 3000, "bad"},
                                           SxCase{"ChecksumWholeBlocks", "checksum", false, 1280,
                                                  "ok"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(EngineOverTcp, UpgradeSucceedsAgainstTheSimulator) {
    TempDir dir;
    const Bytes image = RandomImage(75776, 8);
    WriteFile((dir / "fw.bin"), image);
    SimProcess sim({"--tcp", "0", "--save", (dir / "saved.bin")});
    const int port = sim.WaitListening();
    const auto report = RunEngine((dir / "fw.bin"), TcpSettings(port));
    EXPECT_TRUE(report.ok()) << quill::DescribeFailure(report);
    EXPECT_EQ(report.acknowledgedBytes, 75776);
    EXPECT_EQ(ParseSummary(sim.ReadLine(10000)).at("complete"), "yes");
    EXPECT_EQ(sim.Wait(10000), 0);
    EXPECT_EQ(ReadFile((dir / "saved.bin")), image);
}

}  // namespace
}  // namespace simtest
