/*
 * Test helpers for the CLI tests: files, a seeded byte pattern, a SHA-256 digest, child processes
 * and loopback TCP peers. A Child is forked and exec'd in its constructor with stdout and stderr
 * on pipes; WaitForLine and Finish both drive Pump, which polls the two pipes and appends whatever
 * arrives to outText_ and errText_, so text read by one call stays visible to the next. Finish
 * drains the pipes, reaps the child (killing it at the deadline) and returns the gathered text.
 * ScriptedReader accepts one connection on its own thread and runs a script on it, and its
 * destructor waits for that script; SilentListener listens but never accepts.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace quill::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, clamped to 0 once it has passed, so the result can go straight
// to poll as a non-negative timeout.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// SHA-256 after FIPS 180-4, for comparing images with the simulator's summary.
class Sha256 {
  public:
    // Bytes fill the 64-byte block one at a time, and each full block is compressed at once. bits_
    // also counts the padding bytes that HexDigest feeds in here.
    void Update(const std::uint8_t* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            block_[used_++] = data[i];
            if (used_ == 64) {
                Compress();
                used_ = 0;
            }
        }
        bits_ += static_cast<std::uint64_t>(n) * 8;
    }
    std::string HexDigest() {
        // The message length is taken before padding, because the Update calls below add to bits_.
        // HexDigest changes the state, so call it only once per object.
        const std::uint64_t bits = bits_;
        const std::uint8_t one = 0x80;
        Update(&one, 1);
        const std::uint8_t zero = 0;
        // Padding is 0x80, then zeros until 56 bytes sit in the block, then the 8-byte big-endian
        // bit length, which fills the block and triggers the last Compress. A 3-byte message pads
        // to one block. A 56-byte message reaches 57 bytes after 0x80, so the zeros wrap into a
        // second block.
        while (used_ != 56) {
            Update(&zero, 1);
        }
        for (int i = 7; i >= 0; --i) {
            const auto b = static_cast<std::uint8_t>(bits >> (i * 8));
            Update(&b, 1);
        }
        std::string hex;
        char two[3];
        for (const std::uint32_t word : h_) {
            for (int i = 3; i >= 0; --i) {
                std::snprintf(two, sizeof two, "%02x", (word >> (i * 8)) & 0xFFu);
                hex += two;
            }
        }
        return hex;
    }

  private:
    static std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void Compress() {
        static constexpr std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
            0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
            0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
            0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
            0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
            0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
            0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
            0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
            0xc67178f2};
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            // The block is read as sixteen big-endian 32-bit words before the schedule extends
            // them to 64.
            w[i] = (std::uint32_t{block_[i * 4]} << 24) | (std::uint32_t{block_[i * 4 + 1]} << 16) |
                   (std::uint32_t{block_[i * 4 + 2]} << 8) | block_[i * 4 + 3];
        }
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6],
                      h = h_[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 =
                h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const std::uint32_t t2 =
                (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g,
            h_[7] += h;
    }

    std::array<std::uint32_t, 8> h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> block_{};
    std::size_t used_ = 0;
    std::uint64_t bits_ = 0;
};

// Port 0 lets the kernel pick a free port, and getsockname reads the chosen one back into the
// caller's port.
UniqueFd ListenOnLoopback(int& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 4) != 0) {
        throw std::runtime_error("bind/listen on 127.0.0.1 failed");
    }
    socklen_t size = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &size);
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// Truncates any existing file and throws when the stream fails.
void WriteFile(const std::string& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

void WriteFile(const std::string& path, std::string_view content) {
    WriteFile(path, Bytes(content.begin(), content.end()));
}

// A file that cannot be opened yields an empty result rather than an error.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The output is deterministic: the same size and seed always give the same bytes. Each byte is the
// top 8 bits of the state after one shift-xor step.
Bytes Pattern(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

std::string Sha256Hex(const Bytes& data) {
    Sha256 sha;
    sha.Update(data.data(), data.size());
    return sha.HexDigest();
}

Child::Child(const SpawnOptions& options) {
    // Everything the child needs is built before fork: between fork and exec only
    // async-signal-safe calls happen.
    std::vector<std::string> envText;
    // Entries whose key appears in options.env are dropped here and re-added below, so the options
    // override. For example, PATH=/x in the environment with {PATH, /y} in the options leaves only
    // PATH=/y.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [key, value] : options.env) {
            if (entry.substr(0, key.size() + 1) == key + "=") {
                replaced = true;
            }
        }
        if (!replaced) {
            envText.emplace_back(entry);
        }
    }
    for (const auto& [key, value] : options.env) {
        envText.push_back(key + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // The strings are copied so that the char pointers stay writable and alive across fork.
    // argv[0] must be a path, because execve does not search PATH.
    std::vector<std::string> argvText = options.argv;
    std::vector<char*> argv;
    for (auto& a : argvText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // The pipes are O_CLOEXEC, so after exec the child keeps only the ends that dup2 put on 0, 1
    // and 2.
    int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (options.stdinText && ::pipe2(inPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::dup2(options.stdinText      ? inPipe[0]
               : options.stdinFd >= 0 ? options.stdinFd
                                      : devNull,
               STDIN_FILENO);
        // With ownJob the child leads its own process group. Otherwise, when pty descriptors are
        // given, it starts a new session, and controllingTerminal makes stderrFd that session's
        // terminal.
        if (options.ownJob) {
            ::setpgid(0, 0);
        } else if (options.stdinFd >= 0 || options.stderrFd >= 0) {
            ::setsid();  // the pty becomes the controlling terminal of its own session
            if (options.controllingTerminal) {
                ::ioctl(options.stderrFd, TIOCSCTTY, 0);
            }
        }
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(options.stderrFd >= 0 ? options.stderrFd : errPipe[1], STDERR_FILENO);
        // Exit code 126 marks a failed chdir and 127 a failed exec, both before the tool ever
        // runs.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(devNull);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent has already closed its copies of the write ends, so the read ends reach EOF once
    // the child and its descendants close theirs.
    out_.reset(outPipe[0]);
    err_.reset(errPipe[0]);
    // stdin text is written whole before the constructor returns and then closed, so the child
    // sees EOF after it. Writing stops at the first error.
    if (options.stdinText) {
        ::close(inPipe[0]);
        const std::string& text = *options.stdinText;
        std::size_t done = 0;
        while (done < text.size()) {  // small texts only: they fit the pipe
            const ssize_t n = ::write(inPipe[1], text.data() + done, text.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(inPipe[1]);
    }
}

// A child that was never reaped is killed and waited for, so no process outlives the test object.
Child::~Child() {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
}

// Returns false only when both pipes are closed. A timeout with no data returns true, so callers
// loop on their own deadline.
bool Child::Pump(int timeoutMs) {
    pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    if (!out_ && !err_) {
        return false;
    }
    if (::poll(fds, 2, timeoutMs) <= 0) {
        return true;
    }
    char buffer[4096];
    UniqueFd* pipes[2] = {&out_, &err_};
    std::string* texts[2] = {&outText_, &errText_};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            texts[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            pipes[i]->reset();
        }
    }
    return out_.valid() || err_.valid();
}

// Only stdout is scanned. scanned_ persists across calls, so each line is seen once and
// non-matching lines are skipped for good. With "a\nready 5\n" and prefix "ready", "a" is passed
// over and "ready 5" is returned.
std::string Child::WaitForLine(std::string_view prefix, Ms limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        std::size_t end;
        while ((end = outText_.find('\n', scanned_)) != std::string::npos) {
            const std::string line = outText_.substr(scanned_, end - scanned_);
            scanned_ = end + 1;
            if (line.compare(0, prefix.size(), prefix) == 0) {
                return line;
            }
        }
        // Returns an empty string on timeout, or when stdout has closed with no matching line
        // left.
        if (MsLeft(deadline) == 0 || !out_) {
            return {};
        }
        Pump(std::min(MsLeft(deadline), 50));
    }
}

RunResult Child::Finish(Ms limit) {
    const auto deadline = Clock::now() + limit;
    RunResult result;
    // Output is drained first, until both pipes close or the deadline passes, so a child blocked
    // on a full pipe can still finish.
    while (Pump(std::min(MsLeft(deadline), 50)) && MsLeft(deadline) > 0) {
    }
    while (!exited_) {
        const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            break;
        }
        // At the deadline the child is killed and timedOut is set, and its status then shows
        // SIGKILL.
        if (MsLeft(deadline) == 0) {
            result.timedOut = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            exited_ = true;
            break;
        }
        ::usleep(5000);
    }
    while (Pump(0)) {  // whatever the child wrote just before it ended
        if (!out_ && !err_) {
            break;
        }
        pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        if (::poll(fds, 2, 0) <= 0) {
            break;
        }
    }
    // Exactly one of exitCode and signal is filled, according to how the child ended.
    if (WIFEXITED(status_)) {
        result.exitCode = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        result.signal = WTERMSIG(status_);
    }
    result.out = outText_;
    result.err = errText_;
    return result;
}

// Asks with SIGTERM and escalates to SIGKILL only when Finish's limit runs out.
RunResult Child::Terminate(Ms limit) {
    if (!exited_) {
        ::kill(pid_, SIGTERM);
    }
    return Finish(limit);
}

// Text accumulates in the caller's screen across calls. The function returns true at once if the
// text is already there, and false on timeout, EOF or a read error.
bool ReadUntil(int master, std::string* screen, std::string_view text, Ms limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (screen->find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
        pollfd pfd{master, POLLIN, 0};
        if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        screen->append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

RunResult RunProcess(const SpawnOptions& options, Ms limit) {
    Child child(options);
    return child.Finish(limit);
}

// Returns at most n bytes, because each recv is capped at what is still missing. It returns fewer
// on timeout or when the peer closes.
Bytes Connection::Read(std::size_t n, Ms limit) {
    const auto deadline = Clock::now() + limit;
    Bytes out;
    std::uint8_t buffer[2048];
    while (out.size() < n && fd_) {
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, MsLeft(deadline)) <= 0) {
            break;
        }
        const ssize_t got = ::recv(fd_.get(), buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

void Connection::Write(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && fd_) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Any failure ends the write
        // quietly with part of the data unsent.
        const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Gathers everything until the peer closes or the deadline passes. Callers cannot tell these two
// endings apart from the result.
Bytes Connection::ReadUntilClosed(Ms limit) {
    const auto deadline = Clock::now() + limit;
    Bytes out;
    std::uint8_t buffer[2048];
    while (fd_ && MsLeft(deadline) > 0) {
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, MsLeft(deadline)) <= 0) {
            break;
        }
        const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

// The listener is bound before the thread starts, so a client can connect as soon as the
// constructor returns.
ScriptedReader::ScriptedReader(std::function<void(Connection&)> script, Ms acceptLimit)
    : listener_(ListenOnLoopback(port_)) {
    thread_ = std::thread([this, script = std::move(script), acceptLimit] {
        pollfd pfd{listener_.get(), POLLIN, 0};
        // If no client arrives within acceptLimit, the script never runs and connected_ stays
        // false. Only one connection is ever accepted.
        if (::poll(&pfd, 1, static_cast<int>(acceptLimit.count())) <= 0) {
            return;
        }
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            return;
        }
        connected_ = true;
        Connection connection(std::move(fd));
        script(connection);
    });
}

// Joining waits for the script, so a script must end on its own, for example through Connection's
// timeouts.
ScriptedReader::~ScriptedReader() {
    Join();
}

void ScriptedReader::Join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

SilentListener::SilentListener() : fd_(ListenOnLoopback(port_)) {}

// The listener never accepts, so a pending connection stays readable in the backlog, and a
// zero-timeout poll reports it without taking it.
bool SilentListener::WasConnected() const {
    pollfd pfd{fd_.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
}

// These paths are fixed when the tests are built, through the QUILLMERE_*_PATH macros.
std::string CliPath() {
    return QUILLMERE_CLI_PATH;
}
std::string SimPath() {
    return QUILLMERE_SIM_PATH;
}
std::string ShimPath() {
    return QUILLMERE_RX_SHIM_PATH;
}
std::string PacedRelayPath() {
    return QUILLMERE_PACED_RELAY_PATH;
}

}  // namespace quill::testing
