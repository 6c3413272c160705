// Why a serial port could not be opened, on devices the test makes: a missing path, a pty that
// a non-root user may not open, and a pty locked by another process. Each keeps the outcome
// "Open Connection Faill" and exit status 3, and says which of the three it was.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cli/serial_diagnostics.h"
#include "support.h"

namespace quill::testing {
namespace {

constexpr const char* kOpenFailed = "Open Connection Faill\n";

// A pty pair; the test keeps the master, the slave is opened by name.
struct Pty {
    Pty() {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
            ::close(slave);
        }
    }
    ~Pty() {
        if (master >= 0) {
            ::close(master);
        }
    }
    int master = -1;
    std::string path;
};

RunResult RunCli(const TempDir& dir, const std::string& device,
                 std::vector<std::string> prefix = {}) {
    WriteFile(dir / "fw.bin", Pattern(200));
    SpawnOptions options;
    options.argv = std::move(prefix);
    options.argv.insert(options.argv.end(),
                        {CliPath(), "--serial", device, "--quiet", dir / "fw.bin"});
    options.env = {{"XDG_CONFIG_HOME", dir / "config"}};
    return RunProcess(options, Ms(15000));
}

TEST(SerialOpenFailure, MissingDeviceSuggestsTheListOfPorts) {
    TempDir dir;
    // An unplugged adapter's by-id name, bare and as a path, is a missing device too.
    std::vector<std::string> devices = {
        dir / "no-such-device", "usb-FTDI_FT232R_USB_UART_QMUNPLUGGED-if00-port0",
        "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_QMUNPLUGGED-if00-port0"};
    if (::access("/dev/ttyS19", F_OK) != 0) {
        devices.push_back("COM20");  // maps to /dev/ttyS19, which this machine lacks
    }
    for (const std::string& device : devices) {
        SCOPED_TRACE(device);
        const RunResult r = RunCli(dir, device);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.out, kOpenFailed);
        EXPECT_NE(r.err.find("no such serial device " + device), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(see --list-ports)"), std::string::npos) << r.err;
    }
}

struct PermissionCase {
    const char* name;
    mode_t mode;
    bool rootGroup;         // else the device's group is dialout (or gid 20 when it has no name)
    bool namesTheGroupFix;  // the advice to join the device's group
};

void PrintTo(const PermissionCase& c, std::ostream* os) {
    *os << c.name;
}

class PermissionDenied : public ::testing::TestWithParam<PermissionCase> {};

// The CLI runs as user 65534 without groups, so every case is refused; the advice to join the
// device's group comes only when that group may read and write the device and is not root's.
TEST_P(PermissionDenied, NamesAGroupOnlyWhenJoiningItHelps) {
    const PermissionCase& c = GetParam();
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "setpriv (util-linux) is missing: cannot drop root for this test";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand the test's files to another user";
    }
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    const group* dialout = ::getgrnam("dialout");
    const gid_t gid = c.rootGroup ? 0 : (dialout != nullptr ? dialout->gr_gid : 20);
    ASSERT_EQ(::chown(pty.path.c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(pty.path.c_str(), c.mode), 0);
    const group* g = ::getgrgid(gid);
    const std::string groupName = g != nullptr ? g->gr_name : std::to_string(gid);

    TempDir dir;  // the unprivileged user must reach the firmware file
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    WriteFile(dir / "fw.bin", Pattern(200));
    ASSERT_EQ(::chmod((dir / "fw.bin").c_str(), 0644), 0);
    const RunResult r = RunCli(
        dir, pty.path, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    if (r.out == "File does not exist, or demage\n") {
        GTEST_SKIP() << "user 65534 cannot reach the test's folder here: " << r.err;
    }
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(r.out, kOpenFailed);
    EXPECT_NE(r.err.find("permission denied on " + pty.path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("group " + groupName), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("70-quillmere.rules"), std::string::npos) << r.err;
    const bool fix = r.err.find("sudo usermod -aG " + groupName + " $USER") != std::string::npos;
    EXPECT_EQ(fix, c.namesTheGroupFix) << r.err;
    if (c.namesTheGroupFix) {
        EXPECT_NE(r.err.find("log in again"), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err.find("usermod"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("joining a group does not help"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("-aG root"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("as root"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, PermissionDenied,
                         ::testing::Values(PermissionCase{"GroupMayReadAndWrite", 0660, false,
                                                          true},
                                           PermissionCase{"GroupMayOnlyRead", 0640, false, false},
                                           PermissionCase{"OnlyTheOwner", 0600, false, false},
                                           PermissionCase{"TheRootGroup", 0660, true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A child that holds an exclusive flock on `path` until the write end of `release` closes; it
// names itself. Answers 'y' (locked) or 'n' on `ready`.
pid_t StartLockHolder(const std::string& path, const int (&ready)[2], const int (&release)[2]) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(release[1]);  // else the child would keep its own release open
        ::prctl(PR_SET_NAME, "quill-holder");
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char byte = 0;
        while (::read(release[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    return pid;
}

// Waits up to 5 s for `pid` to end, then kills exactly it.
void Reap(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

TEST(SerialOpenFailure, PortInUseNamesTheProcessThatHoldsIt) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t holder = StartLockHolder(pty.path, ready, release);
    ASSERT_GT(holder, 0);
    ::close(ready[1]);
    ::close(release[0]);
    pollfd wait{ready[0], POLLIN, 0};
    char ok = 0;
    const bool locked = ::poll(&wait, 1, 5000) == 1 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);

    RunResult r;
    if (locked) {
        TempDir dir;
        r = RunCli(dir, pty.path);
    }
    ::close(release[1]);  // the holder ends
    Reap(holder);
    ASSERT_TRUE(locked) << "the holder could not lock " << pty.path;
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(r.out, kOpenFailed);
    EXPECT_NE(r.err.find(pty.path + " is in use by another program"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pid " + std::to_string(holder) + " (quill-holder)"), std::string::npos)
        << r.err;
}

// The /proc scan on a fake /proc: the holder is found by its link, unreadable and odd entries
// are passed over.
TEST(SerialOpenFailure, HolderScanSkipsWhatItCannotRead) {
    TempDir dir;
    namespace fs = std::filesystem;
    const std::string proc = dir / "proc";
    fs::create_directories(proc + "/100/fd");
    fs::create_symlink("/dev/ttyUSB7", proc + "/100/fd/3");
    fs::create_symlink("/dev/null", proc + "/100/fd/0");
    WriteFile(proc + "/100/comm", std::string_view("minicom\n"));
    fs::create_directories(proc + "/200");  // no fd folder: skipped
    fs::create_directories(proc + "/self/fd");
    fs::create_symlink("/dev/ttyUSB7", proc + "/self/fd/3");  // not a process number
    fs::create_directories(proc + "/300/fd");
    fs::create_symlink("/dev/ttyUSB7", proc + "/300/fd/9");  // no comm: a pid without a name
    std::vector<cli::DeviceHolder> holders = cli::FindDeviceHolders("/dev/ttyUSB7", proc);
    std::sort(holders.begin(), holders.end(),
              [](const auto& a, const auto& b) { return a.pid < b.pid; });
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0].pid, 100);
    EXPECT_EQ(holders[0].name, "minicom");
    EXPECT_EQ(holders[1].pid, 300);
    EXPECT_EQ(holders[1].name, "");
    EXPECT_TRUE(cli::FindDeviceHolders("/dev/ttyUSB7", dir / "no-proc").empty());
}

}  // namespace
}  // namespace quill::testing
