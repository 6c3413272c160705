// The journal under the conditions that break it: a disk that fills up (a real tmpfs in a mount
// namespace of the run's own) and the order of the write, the sync and the outcome line (the
// system calls as strace sees them).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "fleet_support.h"

namespace quill::testing {
namespace {

std::string Text(const std::string& path) {
    const Bytes bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// A journal line of another reader, then blank lines: a journal of ours, `size` bytes long.
std::string PaddedJournal(std::size_t size) {
    std::string text =
        "{\"target\":\"127.0.0.1:1\",\"name\":\"old\",\"wave\":1,\"result\":\"failed\",\"sha256\":"
        "\"" +
        std::string(64, '0') + "\",\"ok\":false}\n";
    text.append(size - text.size(), '\n');
    return text;
}

constexpr std::size_t kDiskBytes = 8192;  // the tmpfs: two pages

// True when this run may make a mount namespace with a tmpfs in it (root, or a user namespace).
bool CanMountTmpfs(const TempDir& dir) {
    const RunResult probe =
        RunProcess({.argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                             "mount -t tmpfs -o size=8k tmpfs \"$0\"", dir.path()}},
                   Ms(10000));
    return probe.exitCode == 0;
}

// A journal on a disk that has room for the first reader's line but not for the second's: the
// first is whole, nothing of the second is left, and the run fails with its own status, also
// when a reader failed as well (a journal that lost a line is not an ordinary failure: the next
// run would trust it).
TEST(JournalOnAFullDisk, NoHalfLineAndItsOwnExitStatus) {
    TempDir dir;
    if (!CanMountTmpfs(dir)) {
        GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";
    }
    const Bytes image = Pattern(2000, 12);
    const std::string firmware = dir.Write("fw.bin", image);
    const struct {
        const char* name;
        bool json;
        bool secondRefuses;
    } rows[] = {{"text", false, false},
                {"--json", true, false},
                {"text, the second reader refuses", false, true},
                {"--json, the second reader refuses", true, true}};
    for (const auto& row : rows) {
        const bool json = row.json;
        SCOPED_TRACE(row.name);
        SimReaders sim(2, row.secondRefuses ? std::vector<std::string>{"--fault", "refuse@2"}
                                            : std::vector<std::string>{});
        ASSERT_TRUE(sim.up());
        WriteFile(dir / "fleet.txt", sim.Target(1) + " one\n" + sim.Target(2) + " two\n");
        // Room for one line of about 500 bytes, not for two.
        const std::string before = PaddedJournal(kDiskBytes - 700);
        WriteFile(dir / "journal.before", before);
        std::filesystem::create_directories(dir / "disk");
        const std::string script =
            "mount -t tmpfs -o size=8k tmpfs \"$1\" || exit 99\n"
            "cp \"$2\" \"$1/journal\" || exit 98\n"
            "shift 3; \"$@\"; status=$?\n"
            "cp \"$0/disk/journal\" \"$0/journal.after\"; exit $status\n";
        std::vector<std::string> argv = {"/usr/bin/unshare",
                                         "-m",
                                         "--propagation",
                                         "private",
                                         "/bin/sh",
                                         "-c",
                                         script,
                                         dir.path(),
                                         dir / "disk",
                                         dir / "journal.before",
                                         "--",
                                         CliPath(),
                                         "--quiet",
                                         "--jobs",
                                         "1",
                                         "--fleet",
                                         dir / "fleet.txt",
                                         "--journal",
                                         dir / "disk/journal"};
        if (json) {
            argv.push_back("--json");
        }
        argv.push_back(firmware);
        const RunResult run =
            RunProcess({.argv = argv, .env = {{"XDG_CONFIG_HOME", dir / "config"}}}, Ms(60000));
        const std::vector<Fields> sessions = sim.Finish(2);
        EXPECT_EQ(run.exitCode, 5) << run.err;
        ASSERT_EQ(sessions.size(), 2u);
        EXPECT_EQ(sessions[0].at("complete"), "yes");
        EXPECT_EQ(sessions[1].at("complete"), row.secondRefuses ? "no" : "yes");
        EXPECT_NE(run.err.find("the journal could not be written (No space left on device)"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("the journal " + dir / "disk/journal" + " is incomplete"),
                  std::string::npos)
            << run.err;

        const std::string after = Text(dir / "journal.after");
        ASSERT_EQ(after.compare(0, before.size(), before), 0) << "what was there stays";
        const std::string added = after.substr(before.size());
        ASSERT_FALSE(added.empty());
        EXPECT_EQ(added.back(), '\n') << "no half line: " << added;
        const std::vector<Fields> lines = JsonLines(added);
        ASSERT_EQ(lines.size(), 1u) << added;
        EXPECT_EQ(lines[0].at("name"), "one");
        EXPECT_EQ(lines[0].at("result"), "upgraded");

        if (json) {
            const std::vector<Fields> out = JsonLines(run.out);
            ASSERT_EQ(out.size(), 3u) << run.out;
            EXPECT_EQ(out[2].at("journal_complete"), "false");
            EXPECT_EQ(out[2].at("ok"), "false");
            EXPECT_EQ(out[2].at("upgraded"), row.secondRefuses ? "1" : "2");
            EXPECT_EQ(out[2].at("failed"), row.secondRefuses ? "1" : "0");
        } else {
            EXPECT_NE(
                run.out.find(row.secondRefuses ? "1 upgraded, 1 failed" : "2 upgraded, 0 failed"),
                std::string::npos)
                << run.out;
            EXPECT_NE(run.out.find("; the journal is incomplete\n"), std::string::npos) << run.out;
        }
    }
}

// The sanitizer options of a process run under strace: the caller's, without the leak check.
std::string TracedAsanOptions() {
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string options = given != nullptr ? given : "";
    return options + (options.empty() ? "" : ":") + "detect_leaks=0";
}

// Each reader's journal line is written and synced before its outcome line goes to standard
// output: what the operator has seen survives a power cut.
TEST(JournalOrder, EachLineIsSyncedBeforeItsOutcomeIsPrinted) {
    if (::access("/usr/bin/strace", X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    TempDir dir;
    const std::string firmware = dir.Write("fw.bin", Pattern(1500, 13));
    SimReaders sim(3, {});
    ASSERT_TRUE(sim.up());
    WriteFile(dir / "fleet.txt", sim.Target(1) + " one\n" + sim.Target(2) + " two\n---\n" +
                                     sim.Target(3) + " three\n");
    const std::string journal = dir / "journal";
    const std::string log = dir / "strace.log";
    const RunResult run = RunProcess(
        {.argv = {"/usr/bin/strace", "-f", "-qq", "-s", "200", "-e",
                  "trace=openat,write,fsync,fdatasync", "-o", log, CliPath(), "--quiet", "--jobs",
                  "2", "--fleet", dir / "fleet.txt", "--journal", journal, firmware},
         // LeakSanitizer cannot run under ptrace: in a sanitized build its end-of-process check
         // would abort the traced CLI.
         .env = {{"XDG_CONFIG_HOME", dir / "config"}, {"ASAN_OPTIONS", TracedAsanOptions()}}},
        Ms(60000));
    sim.Finish(3);
    if (run.exitCode != 0 && Text(log).empty()) {
        GTEST_SKIP() << "strace cannot trace here: " << run.err;
    }
    ASSERT_EQ(run.exitCode, 0) << run.err;

    // Lines: "PID call(args) = result", or split in "<unfinished ...>" and "<... call resumed>".
    // A journal line counts as synced once the thread that wrote it has finished an fsync (or
    // fdatasync) of the journal after the write.
    const std::regex open(R"re(^[0-9]+ +openat\(AT_FDCWD, "([^"]*)", [^)]*\) = ([0-9]+)$)re");
    const std::regex call(R"re(^[0-9]+ +(write|fsync|fdatasync)\(([0-9]+)[, )])re");
    const std::regex syncDone(R"re((fsync|fdatasync)(\([0-9]+\)| resumed>\)) += 0$)re");
    const std::regex journalName(R"re(\\"name\\":\\"([a-z]+)\\")re");
    const std::regex outcomeName(R"re(write\(1, "([a-z]+) \()re");
    std::map<std::string, std::vector<std::string>> written;  // pid -> names not yet synced
    std::map<std::string, bool> syncing;                      // pid -> a journal sync is open
    std::set<std::string> synced;
    std::vector<std::string> printed;
    std::string journalFd;
    std::istringstream lines(Text(log));
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        const std::string pid = line.substr(0, line.find(' '));
        if (std::regex_search(line, m, open) && m[1] == journal) {
            journalFd = m[2];
            continue;
        }
        if (std::regex_search(line, m, call) && m[2] == journalFd) {
            if (m[1] == "write") {
                if (std::regex_search(line, m, journalName)) {
                    written[pid].push_back(m[1]);
                }
                continue;
            }
            syncing[pid] = true;
        }
        if (syncing[pid] && std::regex_search(line, m, syncDone)) {
            syncing[pid] = false;
            synced.insert(written[pid].begin(), written[pid].end());
            written[pid].clear();
            continue;
        }
        if (std::regex_search(line, m, outcomeName)) {
            printed.push_back(m[1]);
            EXPECT_EQ(synced.count(m[1]), 1u)
                << m[1] << "'s outcome was printed before its journal line was synced:\n"
                << line;
        }
    }
    EXPECT_FALSE(journalFd.empty()) << "the journal's open was not seen";
    EXPECT_EQ(synced, (std::set<std::string>{"one", "two", "three"}));
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, (std::vector<std::string>{"one", "three", "two"}));
}

}  // namespace
}  // namespace quill::testing
