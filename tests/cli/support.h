// Test support for the command-line tool: child processes with bounded waits, temporary
// folders, and a scripted reader on 127.0.0.1 that a test drives byte by byte.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "link/unique_fd.h"
#include "tests/common/temp_dir.h"

namespace quill::testing {

using Ms = std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

using testkit::TempDir;

void WriteFile(const std::string& path, const Bytes& content);
void WriteFile(const std::string& path, std::string_view content);
Bytes ReadFile(const std::string& path);
// `size` bytes of a fixed pseudo-random pattern, different for each seed.
Bytes Pattern(std::size_t size, std::uint32_t seed = 1);
std::string Sha256Hex(const Bytes& data);

struct SpawnOptions {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) ours
    std::optional<std::string> stdinText;                  // else /dev/null
    int stderrFd = -1;  // when >= 0 the child's standard error goes there (e.g. a pty)
    int stdinFd = -1;   // when >= 0 (and no stdinText) the child's standard input comes from it
    std::string cwd;    // the child's working directory; "" keeps ours
    // In a process group of its own within our session, as a shell runs a job (Ctrl-Z can stop
    // it: a session of its own would be an orphaned group, which SIGTSTP does not stop), instead
    // of the session of its own that a stdinFd or stderrFd otherwise gets.
    bool ownJob = false;
    // With stderrFd a pty slave: it becomes the controlling terminal of the child's session (the
    // child is then the terminal's foreground, as a command typed at a shell is).
    bool controllingTerminal = false;
};

struct RunResult {
    int exitCode = -1;  // -1 when the child did not exit normally
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// One child process with its standard output and error on pipes. The destructor kills exactly
// this pid if it still runs.
class Child {
  public:
    explicit Child(const SpawnOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Reads standard output until a line that starts with `prefix` has come; returns it, or ""
    // when the child closed its output or `limit` ran out. Earlier lines stay in out().
    std::string WaitForLine(std::string_view prefix, Ms limit);
    // Collects the rest of both outputs and waits for the exit, at most `limit`; past it the
    // child is killed and timedOut set.
    RunResult Finish(Ms limit);
    // SIGTERM to this pid, then Finish.
    RunResult Terminate(Ms limit);

  private:
    // Reads what both pipes hold, waiting at most timeoutMs; false once both are closed.
    bool Pump(int timeoutMs);
    pid_t pid_ = -1;
    UniqueFd out_;
    UniqueFd err_;
    std::string outText_;
    std::string errText_;
    std::size_t scanned_ = 0;
    bool exited_ = false;
    int status_ = 0;
};

// Runs a child to its end, at most `limit`.
RunResult RunProcess(const SpawnOptions& options, Ms limit);

// Reads the pty master `master` into *screen until it holds `text`; false when `limit` ran out
// first or the pty was closed. What was read stays in *screen either way.
bool ReadUntil(int master, std::string* screen, std::string_view text, Ms limit);

// One accepted TCP connection, seen from the reader's side. Every read is bounded.
class Connection {
  public:
    explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}
    // Exactly n bytes, or what came before the peer closed or `limit` ran out.
    Bytes Read(std::size_t n, Ms limit = Ms(5000));
    void Write(const Bytes& bytes);
    void Write(std::uint8_t byte) { Write(Bytes{byte}); }
    // Everything until the peer closes, at most `limit`.
    Bytes ReadUntilClosed(Ms limit = Ms(5000));
    void Close() { fd_.reset(); }

  private:
    UniqueFd fd_;
};

// Listens on 127.0.0.1 port 0 and serves at most one connection with `script`, on a thread of
// its own. The accept waits at most `acceptLimit`.
class ScriptedReader {
  public:
    explicit ScriptedReader(std::function<void(Connection&)> script, Ms acceptLimit = Ms(10000));
    ~ScriptedReader();
    int port() const { return port_; }
    // Waits for the script to end (it ends when its bounded reads do).
    void Join();
    bool connected() const { return connected_; }

  private:
    int port_ = 0;  // before listener_: its initialiser sets the port
    UniqueFd listener_;
    bool connected_ = false;
    std::thread thread_;
};

// A listening socket on 127.0.0.1 port 0 that nobody is meant to reach.
class SilentListener {
  public:
    SilentListener();
    int port() const { return port_; }
    // True when a connection attempt has reached it (accepted or waiting in the backlog).
    bool WasConnected() const;

  private:
    int port_ = 0;  // before fd_: its initialiser sets the port
    UniqueFd fd_;
};

// Paths of the programs under test, set by the build.
std::string CliPath();
std::string SimPath();
std::string ShimPath();
// The paced serial line (tests/common/paced_pty_relay.cpp), "" in a build without the simulator.
std::string PacedRelayPath();

}  // namespace quill::testing
