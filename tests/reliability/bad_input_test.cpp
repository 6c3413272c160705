// Firmware files and command lines the CLI must refuse, or accept, before it touches the link.
// Refusals: the message, exit status 2, and no connection attempt (a listener that records
// any). Acceptances: the reader stores exactly the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "rel_support.h"

namespace quill::rel {
namespace {

// The operator's texts, written out: the test holds the tool to them, not to its own constants.
constexpr const char* kSuccessText = "Upgrade successful, please wait for Reader restart...";
constexpr const char* kFileBadText = "File does not exist, or demage";
constexpr const char* kOpenFailedText = "Open Connection Faill";

using testing::Pattern;
using testing::RunProcess;
using testing::RunResult;
using testing::SilentListener;
using testing::SpawnOptions;
using testing::TempDir;

// A name that makes the full path exactly `total` characters long inside `dir`.
std::string NameForFullPath(const std::string& dir, std::size_t total) {
    const std::size_t room = total - dir.size() - 1 - 4;
    return std::string(room, 'p') + ".bin";
}

struct FileRow {
    const char* name;
    // Makes the file in `dir` and returns its path; size < 0 means the row builds it itself.
    std::function<std::string(const TempDir&)> make;
    bool accepted;
    const char* stderrText;  // part of standard error for a refusal
    bool asNobody = false;   // run the CLI without root's right to read anything
};

void PrintTo(const FileRow& row, std::ostream* os) {
    *os << row.name;
}

std::string Plain(const TempDir& dir, const std::string& name, std::size_t size) {
    testing::WriteFile(dir / name, Pattern(size, static_cast<std::uint32_t>(size)));
    return dir / name;
}

// A file of `size` bytes whose full path is exactly `total` characters long, in folders of 100
// characters so that no name passes the system's limit for one name.
std::string DeepFile(const TempDir& dir, std::size_t total, std::size_t size) {
    std::string path = dir.path();
    while (path.size() + 1 + 100 + 1 + 8 < total) {
        path += '/';
        path.append(100, 'd');
        ::mkdir(path.c_str(), 0755);
    }
    path += '/';
    path.append(total > path.size() + 4 ? total - path.size() - 4 : 1, 'p');
    path += ".bin";
    testing::WriteFile(path, Pattern(size, static_cast<std::uint32_t>(size)));
    return path;
}

class FirmwareFiles : public ::testing::TestWithParam<FileRow> {};

TEST_P(FirmwareFiles, RefusedBeforeTheLinkOrStoredExactly) {
    const FileRow& row = GetParam();
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);  // the unprivileged rows must reach the file
    const std::string path = row.make(dir);
    SilentListener listener;
    std::optional<Sim> sim;
    int port = listener.port();
    if (row.accepted) {
        sim.emplace(std::vector<std::string>{"--save", dir / "got.bin"});
        ASSERT_TRUE(sim->ready());
        port = sim->port();
    }
    SpawnOptions options;
    if (row.asNobody) {
        options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    options.argv.insert(options.argv.end(), {testing::CliPath(), "--quiet", "--tcp",
                                             "127.0.0.1:" + std::to_string(port), path});
    options.env = {{"XDG_CONFIG_HOME", dir / "config"}};
    const RunResult r = RunProcess(options, Ms(20000));
    ASSERT_FALSE(r.timedOut);
    if (row.accepted) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, std::string(kSuccessText) + "\n");
        auto summary = sim->NextSummary();
        EXPECT_EQ(summary["complete"], "yes");
        EXPECT_EQ(testing::ReadFile(dir / "got.bin"), testing::ReadFile(path));
    } else {
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.out, std::string(kFileBadText) + "\n");
        EXPECT_NE(r.err.find(row.stderrText), std::string::npos) << r.err;
        EXPECT_FALSE(listener.WasConnected()) << "a refused file must not open the link";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, FirmwareFiles,
    ::testing::Values(
        // Nothing to flash: refused before the link, the reader is never asked for 0 bytes.
        FileRow{"empty", [](const TempDir& d) { return Plain(d, "empty.bin", 0); }, false,
                "the firmware file is empty"},
        FileRow{"exactly_75776_bytes", [](const TempDir& d) { return Plain(d, "max.bin", 75776); },
                true, ""},
        FileRow{"device_dev_null", [](const TempDir&) { return std::string("/dev/null"); }, false,
                "not a regular file"},
        FileRow{"unreadable_for_its_user",
                [](const TempDir& d) {
                    const std::string p = Plain(d, "secret.bin", 100);
                    ::chmod(p.c_str(), 0600);
                    return p;
                },
                false, "Permission denied", true},
        // Root reads a mode-000 file all the same; the CLI does not second-guess the kernel.
        FileRow{"mode_000_read_by_root",
                [](const TempDir& d) {
                    const std::string p = Plain(d, "locked.bin", 100);
                    ::chmod(p.c_str(), 0);
                    return p;
                },
                ::geteuid() == 0, "Permission denied"},
        FileRow{"full_path_of_259",
                [](const TempDir& d) { return Plain(d, NameForFullPath(d.path(), 259), 300); },
                true, ""},
        // No 260-character limit on this system: a longer path names a real file.
        FileRow{"full_path_of_279",
                [](const TempDir& d) { return Plain(d, NameForFullPath(d.path(), 279), 300); },
                true, ""},
        FileRow{"full_path_of_260",
                [](const TempDir& d) { return Plain(d, NameForFullPath(d.path(), 260), 300); },
                true, ""},
        FileRow{"full_path_of_400_in_folders",
                [](const TempDir& d) { return DeepFile(d, 400, 300); }, true, ""},
        FileRow{"name_with_spaces",
                [](const TempDir& d) { return Plain(d, "new firmware v2 .bin", 1500); }, true, ""},
        FileRow{"name_not_ascii",
                [](const TempDir& d) {
                    return Plain(d, "\xe5\x9b\xba\xe4\xbb\xb6-\xc3\xa9.bin", 1500);
                },
                true, ""},
        FileRow{"name_starting_with_dash_missing", [](const TempDir& d) { return d / "-x.bin"; },
                false, "No such file or directory"}),
    [](const auto& p) { return std::string(p.param.name); });

// Command lines the CLI tests leave out: each one line on standard error, exit 2, no connection.
TEST(CliArguments, MoreRefusalsWithoutAConnection) {
    TempDir dir;
    testing::WriteFile(dir / "fw.bin", Pattern(10));
    SilentListener listener;
    const std::string tcp = "127.0.0.1:" + std::to_string(listener.port());
    struct Case {
        std::vector<std::string> args;
        const char* error;
        std::optional<std::string> stdinText;
    };
    const Case cases[] = {
        {{"--tcp=" + tcp, "--baud"}, "--baud needs a RATE", {}},
        {{"--serial"}, "--serial needs a DEVICE", {}},
        {{"--tcp", "127.0.0.1:-1", dir / "fw.bin"}, "1 to 65535", {}},
        {{"--tcp", tcp, "--quiet=1", dir / "fw.bin"}, "--quiet takes no value", {}},
        {{"--tcp", tcp, "--password-file", "-", dir / "fw.bin"},
         "cannot read the password from standard input",
         std::string()},
    };
    for (const Case& c : cases) {
        SpawnOptions options{.argv = {testing::CliPath()}};
        options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
        options.env = {{"XDG_CONFIG_HOME", dir / "config"}};
        options.stdinText = c.stdinText;
        const RunResult r = RunProcess(options, Ms(10000));
        SCOPED_TRACE(c.error);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    EXPECT_FALSE(listener.WasConnected());
}

// A serial port that another program holds cannot be opened: exit 3, nothing sent.
TEST(CliSerial, PortHeldByAnotherProgram) {
    TempDir dir;
    testing::WriteFile(dir / "fw.bin", Pattern(10));
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    UniqueFd masterFd(master), slaveFd(slave);
    // flock(1) takes the lock and, without forking, becomes the shell that reports readiness
    // and then the sleep: the lock holder is this one child, ended with the test.
    testing::Child holder({.argv = {"/usr/bin/flock", "--no-fork", "-n", name, "/bin/sh", "-c",
                                    "echo held; exec sleep 30"}});
    ASSERT_EQ(holder.WaitForLine("held", Ms(5000)), "held");
    const RunResult r =
        RunProcess({.argv = {testing::CliPath(), "--quiet", "--serial", name, dir / "fw.bin"},
                    .env = {{"XDG_CONFIG_HOME", dir / "config"}}},
                   Ms(10000));
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(r.out, std::string(kOpenFailedText) + "\n");
    holder.Terminate(Ms(5000));
    pollfd pfd{master, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "nothing may reach the held line";
}

}  // namespace
}  // namespace quill::rel
