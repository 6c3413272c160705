// A firmware file that is still being written while the tool reads it (a copy from a share that
// has not finished): the image would be the file's first part only, so it is refused as a bad
// file before anything is sent, by a single upgrade and by a fleet alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "fleet_support.h"
#include "support.h"

namespace quill::testing {
namespace {

// A writer process that appends 4 KiB to `path` every 100 ms, `pieces` times, then exits.
class AppendingWriter {
  public:
    AppendingWriter(const std::string& path, int pieces) {
        pid_ = ::fork();
        if (pid_ != 0) {
            return;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        static char piece[4096];
        for (int i = 0; i < pieces && fd >= 0; ++i) {
            for (std::size_t at = 0; at < sizeof piece; ++at) {
                piece[at] = static_cast<char>(i * 31 + at);
            }
            if (::write(fd, piece, sizeof piece) != static_cast<ssize_t>(sizeof piece)) {
                break;
            }
            timespec pause{0, 100 * 1000 * 1000};
            while (::nanosleep(&pause, &pause) != 0) {
            }
        }
        ::_exit(0);
    }
    ~AppendingWriter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    AppendingWriter(const AppendingWriter&) = delete;
    AppendingWriter& operator=(const AppendingWriter&) = delete;

  private:
    pid_t pid_ = -1;
};

struct GrowingCase {
    const char* name;
    bool fleet;
};

void PrintTo(const GrowingCase& c, std::ostream* os) {
    *os << c.name;
}

class GrowingFirmware : public ::testing::TestWithParam<GrowingCase> {
  protected:
    TempDir dir;
    std::string config = dir / "config";
};

// The file sits on a slow mount (the slow-read shim: every read 400 ms, so its 40 KiB take 2 s)
// and grows by 4 KiB every 100 ms from the moment its read begins: the length the tool took
// before the read is no longer the file's after it.
TEST_P(GrowingFirmware, IsRefusedAsABadFileAndNothingIsSent) {
    const std::string firmware = dir.Write("fw.bin", Pattern(40960, 17));
    SilentListener reader;
    std::vector<std::string> args;
    if (GetParam().fleet) {
        WriteFile(dir / "fleet.txt", "127.0.0.1:" + std::to_string(reader.port()) + " r\n");
        args = {"--fleet", dir / "fleet.txt", firmware};
    } else {
        args = {"--tcp", "127.0.0.1:" + std::to_string(reader.port()), "--quiet", firmware};
    }
    FleetChild cli(args, config, {}, SlowReadEnv(firmware));
    LineSource& err = *cli.err;
    ASSERT_FALSE(err.WaitFor("slow read", Ms(10000)).empty()) << err.Rest(Ms(500));
    // Eight pieces: 73728 bytes at the end, within the size limit.
    AppendingWriter writer(firmware, 8);
    const RunResult run = cli.child->Finish(Ms(30000));
    const std::string errText = err.Rest(Ms(1000));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 2) << run.out << errText;
    EXPECT_NE(run.out.find("File does not exist, or demage"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Upgrade successful"), std::string::npos) << run.out;
    EXPECT_NE(errText.find("the firmware file changed while it was read"), std::string::npos)
        << errText;
    EXPECT_FALSE(reader.WasConnected()) << "a file that changed during its read was sent";
}

INSTANTIATE_TEST_SUITE_P(Cases, GrowingFirmware,
                         ::testing::Values(GrowingCase{"single", false},
                                           GrowingCase{"fleet", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quill::testing
