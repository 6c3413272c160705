// Support for the fleet tests: simulated readers on loopback (one --readers process, or one
// process per pty line), a fleet run of the CLI with its standard error read line by line, and
// the JSON lines it prints.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "tests/common/refusing_port.h"
#include "tests/common/sim_summary.h"

namespace quill::testing {

using Fields = std::map<std::string, std::string>;

// quillmere-reader-sim --tcp 0 --readers N with `args`; the ports of its readers, from 1.
// `prefix` runs it by way of another command (nsenter into a test's namespace).
class SimReaders {
  public:
    SimReaders(int readers, std::vector<std::string> args, std::vector<std::string> prefix = {});
    pid_t pid() const { return child_.pid(); }
    const std::vector<int>& ports() const { return ports_; }
    std::string Target(int reader) const {  // reader from 1
        return "127.0.0.1:" + std::to_string(ports_[static_cast<std::size_t>(reader - 1)]);
    }
    // Waits for `sessions` summary lines (each bounded: a session ends once the tool has closed,
    // and with --save its image is written before its line), then ends the simulator and returns
    // every summary it printed.
    std::vector<Fields> Finish(int sessions);
    bool up() const { return !ports_.empty(); }
    // The next line of the simulator's standard output that starts with `prefix`, "" once
    // `limit` ran out (a fault's note, such as eot-hold's, before the summaries).
    std::string WaitForLine(std::string_view prefix, Ms limit) {
        return child_.WaitForLine(prefix, limit);
    }

  private:
    Child child_;
    std::vector<int> ports_;
};

// quillmere-reader-sim --pty LINK --sessions 1 with `args`.
class SimPty {
  public:
    SimPty(std::string link, std::vector<std::string> args);
    const std::string& link() const { return link_; }
    // As SimReaders::Finish.
    std::vector<Fields> Finish(int sessions);
    bool up() const { return up_; }
    // As SimReaders::WaitForLine.
    std::string WaitForLine(std::string_view prefix, Ms limit) {
        return child_.WaitForLine(prefix, limit);
    }

  private:
    std::string link_;
    Child child_;
    bool up_ = false;
};

// A line reader over a descriptor the test owns (the CLI's standard error).
class LineSource {
  public:
    explicit LineSource(UniqueFd fd) : fd_(std::move(fd)) {}
    // The next line containing `text`, "" when the source ended or `limit` ran out.
    std::string WaitFor(std::string_view text, Ms limit);
    // Everything read so far and whatever is left until the source ends (bounded by `limit`).
    std::string Rest(Ms limit);

  private:
    bool Pump(int timeoutMs);
    UniqueFd fd_;
    std::string text_;
    std::size_t scanned_ = 0;
};

// The CLI started with `args`, its standard error on a pipe of ours; `prefix` as for SimReaders,
// `env` added to its environment.
struct FleetChild {
    explicit FleetChild(std::vector<std::string> args, const std::string& configDir,
                        std::vector<std::string> prefix = {},
                        std::vector<std::pair<std::string, std::string>> env = {});
    std::unique_ptr<Child> child;
    std::unique_ptr<LineSource> err;
};

// The environment that preloads the slow-read shim into the CLI for `firmware`: every read of it
// takes 400 ms, and "slow read" comes on standard error once the first has begun.
std::vector<std::pair<std::string, std::string>> SlowReadEnv(const std::string& firmware);

// Runs the CLI to its end (at most `limit`) and returns the result with standard error in err.
RunResult RunCli(std::vector<std::string> args, const std::string& configDir,
                 Ms limit = Ms(120000));

// A fleet test's folder, its settings folder, and a fleet file written into it.
class FleetFixture : public ::testing::Test {
  protected:
    std::string Fleet(const std::string& text) {
        WriteFile(dir / "fleet.txt", text);
        return dir / "fleet.txt";
    }
    TempDir dir;
    std::string config = dir / "config";
};

// The state letter of /proc/PID/stat (its main thread's): R, S, T (stopped), Z, ...; '?' when it
// cannot be read.
char ProcessState(pid_t pid);
// True once process `pid` is in `state`, false when `limit` ran out first.
bool WaitForState(pid_t pid, char state, Ms limit);
// The threads of process `pid`, from /proc/PID/status; -1 when it cannot be read.
int ThreadsOf(pid_t pid);

// The JSON objects of a --json fleet's standard output, one per line, in order.
std::vector<Fields> JsonLines(const std::string& out);

// The reader lines of `lines` (everything but the summary), by name.
std::map<std::string, Fields> ByName(const std::vector<Fields>& lines);

// The summaries of `summaries` for reader K (from the `reader=K` field).
std::vector<Fields> OfReader(const std::vector<Fields>& summaries, int reader);

}  // namespace quill::testing
