/*
 * Test support for the link and upgrade tests. RecordingFrontEnd records events and measures the
 * gaps between OnWait calls. PtyPair and ScriptedReader play the device side over a raw
 * pseudo-terminal or a loopback TCP listener. The reader's script runs on its own thread and
 * collects every received byte under mutex_. The usual order is: construct the reader, hand
 * Settings to the tool, Start the script, then Finish to join the thread and take the bytes. The
 * Reference functions and Wire build the expected wire bytes (CRC, blocks, request frame) by
 * separate, simple code, so the tool's output can be compared against them.
 */
#include "fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace quill::test {
namespace {

// Throws a system_error carrying the current errno, so it has to be called right after the failing
// call, before anything else can change errno.
[[noreturn]] void Fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Longest any single wait of the reader lasts: longer than the tool's 3000 ms socket limit.
constexpr auto kReaderWaitLimit = std::chrono::seconds(10);

}  // namespace

// ---- front end --------------------------------------------------------------------------------

bool RecordingFrontEnd::ExchangeData(bool fromControls, std::string& path) {
    // The event is recorded on every call. The path is only overwritten when fromControls is set,
    // and the exchange always reports success.
    Add("ExchangeData");
    if (fromControls) {
        path = firmwarePath;
    }
    return true;
}

// Each gap is measured from the previous OnWait, or from StartWaitTiming for the first one. Every
// gap is kept for the quantile, and the largest is tracked separately.
void RecordingFrontEnd::OnWait() {
    const auto now = SteadyClock::now();
    largestGap_ = std::max(largestGap_, now - lastWait_);
    gaps_.push_back(now - lastWait_);
    lastWait_ = now;
    ++waitCalls_;
}

// Resets all timing so the next gap is measured from this call; earlier gaps are dropped.
void RecordingFrontEnd::StartWaitTiming() {
    lastWait_ = SteadyClock::now();
    largestGap_ = {};
    gaps_.clear();
    waitCalls_ = 0;
}

// The gap still open since the last OnWait is added before sorting, so sorted is never empty and a
// stall at the end counts. The index is floor(share * (n - 1)), with share taken in 0..1: four
// recorded gaps plus the open one give n = 5, and share 0.9 picks index 3, the second largest.
std::chrono::milliseconds RecordingFrontEnd::WaitGapQuantile(double share) const {
    std::vector<SteadyClock::duration> sorted = gaps_;
    sorted.push_back(SteadyClock::now() - lastWait_);
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1));
    return std::chrono::duration_cast<std::chrono::milliseconds>(sorted[index]);
}

// Also counts the gap still open since the last OnWait, so a wait loop that stopped calling in
// shows up as a large gap.
std::chrono::milliseconds RecordingFrontEnd::LargestWaitGap() const {
    const auto gap = std::max(largestGap_, SteadyClock::now() - lastWait_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(gap);
}

// Keeps the recorded order of the matching events.
std::vector<std::string> RecordingFrontEnd::EventsStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
        if (e.starts_with(prefix)) {
            out.push_back(e);
        }
    }
    return out;
}

// Counts only exact matches, unlike EventsStartingWith.
int RecordingFrontEnd::Count(std::string_view event) const {
    int n = 0;
    for (const auto& e : events_) {
        n += e == event ? 1 : 0;
    }
    return n;
}

// ---- pty pair ---------------------------------------------------------------------------------

PtyPair::PtyPair() {
    // openpty writes the slave's device path into name, which is later handed to the tool as its
    // serial port name.
    int m = -1;
    int s = -1;
    char name[256] = {};
    if (::openpty(&m, &s, name, nullptr, nullptr) != 0) {
        Fail("openpty");
    }
    master.reset(m);
    slave.reset(s);
    path = name;
    // The slave is put in raw mode so bytes pass without echo, line editing or character
    // translation. The master is made non-blocking so the reader's loops can fall back to poll
    // instead of blocking in read.
    termios tio{};
    ::tcgetattr(s, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(s, TCSANOW, &tio);
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
}

// ---- scripted reader --------------------------------------------------------------------------

void Append(Script& script, const Script& more) {
    script.insert(script.end(), more.begin(), more.end());
}

// A script of times identical copies of step.
Script Repeat(const Step& step, int times) {
    return Script(static_cast<std::size_t>(times), step);
}

const char* Name(Transport transport) {
    return transport == Transport::Tcp ? "Tcp" : "Pty";
}

// For TCP, binding to port 0 on the loopback address lets the kernel choose a free port;
// getsockname then reads it back into port_. The backlog of 1 allows the single connection the
// tool makes.
ScriptedReader::ScriptedReader(Transport transport) : transport_(transport) {
    if (transport_ == Transport::Pty) {
        pty_ = std::make_unique<PtyPair>();
        return;
    }
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_) {
        Fail("socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 1) != 0) {
        Fail("bind/listen");
    }
    socklen_t size = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
}

// Joining here keeps the thread from outliving the object; destroying a still-joinable std::thread
// would terminate the program.
ScriptedReader::~ScriptedReader() {
    if (thread_.joinable()) {
        Finish();
    }
}

LinkSettings ScriptedReader::Settings(std::int32_t baudIndex) const {
    LinkSettings s;
    if (transport_ == Transport::Pty) {
        s.mode = LinkMode::Serial;
        s.portName = pty_->slavePath();
        s.baudIndex = baudIndex;
    } else {
        s.mode = LinkMode::Tcp;
        s.address = {127, 0, 0, 1};
        s.tcpPort = port_;
    }
    return s;
}

// Polls every 1 ms. The count is compared with everything received since Start, not with bytes of
// one step.
bool ScriptedReader::WaitForBytes(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (received_.size() >= count) {
                return true;
            }
        }
        if (SteadyClock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A zero-timeout poll on the listener: true once a connect is waiting to be accepted. Always false
// for the pty transport.
bool ScriptedReader::ConnectionPending() const {
    if (!listener_) {
        return false;
    }
    pollfd pfd{listener_.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
}

// The script is moved into the thread and run there by Run. Start must not be called while an
// earlier thread is still joinable, because assigning to a joinable std::thread terminates.
void ScriptedReader::Start(Script script) {
    thread_ = std::thread([this, s = std::move(script)]() mutable { Run(std::move(s)); });
}

// Setting stop_ lets the accept loop, ReadExactly and Drain end at their next idle check. The copy
// of received_ is taken under the lock after the join.
Bytes ScriptedReader::Finish() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    return received_;
}

// Reads until count bytes of this step have arrived, in chunks of at most 2048 bytes, appending
// each chunk to received_. firstByte is set when the first chunk lands. The 10 s deadline covers
// the whole step, not each read.
bool ScriptedReader::ReadExactly(int fd, int count, SteadyClock::time_point& firstByte) {
    int got = 0;
    const auto deadline = SteadyClock::now() + kReaderWaitLimit;
    std::uint8_t buffer[2048];
    while (got < count) {
        const int want = std::min<int>(count - got, static_cast<int>(sizeof buffer));
        const ssize_t n = ::read(fd, buffer, static_cast<size_t>(want));
        if (n > 0) {
            if (got == 0) {
                firstByte = SteadyClock::now();
            }
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), buffer, buffer + n);
            got += static_cast<int>(n);
            continue;
        }
        // A read error other than EAGAIN or EINTR also ends the step as failed.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;  // the tool closed the connection
        }
        if (stop_ || SteadyClock::now() >= deadline) {  // nothing queued is left unread
            return false;
        }
        // Sleeps up to 10 ms for more input before trying again.
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, 10);
    }
    return got == count;
}

// Partial sends are resumed from done. On a hard error, or after 10 s, it stops without telling
// the caller. MSG_NOSIGNAL makes a closed TCP peer come back as an error instead of raising
// SIGPIPE.
void ScriptedReader::WriteAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    const auto deadline = SteadyClock::now() + kReaderWaitLimit;
    while (done < bytes.size() && SteadyClock::now() < deadline) {
        const ssize_t n = transport_ == Transport::Tcp
                              ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                              : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, 10);
        }
    }
}

// Collects whatever the tool sends after the script, until end of file, a read error or 30 s. Once
// stop_ is seen, one more pass reads what is already queued; that pass returns at the first EAGAIN
// instead of waiting.
void ScriptedReader::Drain(int fd, bool finalLook) {
    std::uint8_t buffer[4096];
    const auto deadline = SteadyClock::now() + kReaderWaitLimit * 3;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), buffer, buffer + n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return;
        }
        if (finalLook || SteadyClock::now() >= deadline) {
            return;
        }
        if (stop_) {
            finalLook = true;  // one more look for bytes that are already queued
            continue;
        }
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, 10);
    }
}

// For TCP, the listener is polled in 10 ms steps for up to 10 s or until stop_. Without a
// connection the run ends with completed_ and accepted_ left unset.
void ScriptedReader::Run(Script script) {
    int fd = -1;
    if (transport_ == Transport::Tcp) {
        const auto deadline = SteadyClock::now() + kReaderWaitLimit;
        while (!stop_ && SteadyClock::now() < deadline) {
            pollfd pfd{listener_.get(), POLLIN, 0};
            if (::poll(&pfd, 1, 10) > 0) {
                connection_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                break;
            }
        }
        if (!connection_) {
            return;
        }
        // TCP_NODELAY sends each small reply at once instead of holding it back to coalesce, and
        // the non-blocking mode matches the pty master, so both transports share the same read and
        // write loops.
        accepted_ = true;
        const int one = 1;
        ::setsockopt(connection_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(connection_.get(), F_SETFL, ::fcntl(connection_.get(), F_GETFL) | O_NONBLOCK);
        fd = connection_.get();
    } else {
        fd = pty_->master.get();
    }

    // A reader that answers at once: each reply goes out as soon as the bytes it answers are in,
    // and unprompted bytes follow the previous step back to back.
    bool ok = true;
    // Each step first waits for its expected byte count and only then sends its reply. A step that
    // expects nothing sends at once. The first failed read abandons the rest of the script.
    for (const Step& step : script) {
        if (step.expect > 0) {
            SteadyClock::time_point first{};
            if (!ReadExactly(fd, step.expect, first)) {
                ok = false;
                break;
            }
        }
        if (!step.reply.empty()) {
            WriteAll(fd, step.reply);
        }
    }
    // completed_ is true only when every step's expected bytes arrived. Drain keeps recording
    // after that, so Finish also returns bytes the script did not ask for.
    completed_ = ok;
    Drain(fd, false);
}

// ---- expected wire bytes ----------------------------------------------------------------------

std::uint16_t ReferenceCrc(const std::uint8_t* data, std::size_t count) {
    // Bit-by-bit CRC with polynomial 0x1021, initial value 0, most significant bit first. It is
    // masked to 16 bits after each shift and shares no code with the tool's Crc16Xmodem.
    unsigned crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= static_cast<unsigned>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000u) != 0 ? ((crc << 1) ^ 0x1021u) & 0xFFFFu : (crc << 1) & 0xFFFFu;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

// The block is the header byte (kStx for 1024-byte blocks, kSoh otherwise), the number, its
// complement, then the data field. After the image's last byte, the field gets one 0x1A and zeros
// after it: 100 image bytes in a 128-byte field give field[100] = 0x1A and 101..127 zero. offset
// must not exceed image.size().
Bytes ReferenceBlock(int size, std::uint8_t number, const Bytes& image, std::size_t offset) {
    Bytes block;
    block.push_back(size == 1024 ? kStx : kSoh);
    block.push_back(number);
    block.push_back(static_cast<std::uint8_t>(~number));
    Bytes field(static_cast<std::size_t>(size), 0x00);
    const std::size_t k = std::min<std::size_t>(image.size() - offset, field.size());
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), k, field.begin());
    if (k < field.size()) {
        field[k] = 0x1A;
    }
    block.insert(block.end(), field.begin(), field.end());
    // 1024-byte blocks end with the 16-bit CRC, high byte first; other sizes end with the low 8
    // bits of the byte sum.
    if (size == 1024) {
        const std::uint16_t crc = ReferenceCrc(field.data(), field.size());
        block.push_back(static_cast<std::uint8_t>(crc >> 8));
        block.push_back(static_cast<std::uint8_t>(crc));
    } else {
        unsigned sum = 0;
        for (const auto b : field) {
            sum += b;
        }
        block.push_back(static_cast<std::uint8_t>(sum));
    }
    return block;
}

Bytes ReferenceFrame(std::string_view user, std::string_view password, std::uint32_t length) {
    // Each text field is exactly its width: the text, cut to the width, then zeros.
    Bytes frame = {0x0A, 0xFF, 0x18, 0x30};
    auto field = [&frame](std::string_view text, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            frame.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0x00);
        }
    };
    field(user, 12);
    field(password, 6);
    // The length goes out most significant byte first: 75776 gives 00 01 28 00.
    for (int shift = 24; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    unsigned sum = 0;
    for (const auto b : frame) {
        sum += b;
    }
    // The last byte makes the whole frame sum to 0 modulo 256. The outer % 256 turns the case sum
    // % 256 == 0 into 0 rather than 256.
    frame.push_back(static_cast<std::uint8_t>((256 - sum % 256) % 256));
    return frame;
}

// Appends more times times; it returns *this so calls can be chained.
Wire& Wire::Add(const Bytes& more, int times) {
    for (int i = 0; i < times; ++i) {
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return *this;
}

Wire& Wire::Byte(std::uint8_t byte, int times) {
    bytes.insert(bytes.end(), static_cast<std::size_t>(times), byte);
    return *this;
}

// Blocks are numbered from 1, and the uint8_t counter wraps from 255 to 0. An empty image adds no
// block; the last partial block is padded by ReferenceBlock.
Wire& Wire::AllBlocks(int size, const Bytes& image) {
    std::uint8_t number = 1;
    for (std::size_t offset = 0; offset < image.size(); offset += static_cast<std::size_t>(size)) {
        Add(ReferenceBlock(size, number++, image, offset));
    }
    return *this;
}

// The offset reported is that of the first unequal byte, or the shorter length when one sequence
// is a prefix of the other: 10 matching bytes sent against 12 expected gives offset 10.
std::string FirstDifference(const Bytes& got, const Bytes& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) {
        ++i;
    }
    if (i == got.size() && i == want.size()) {
        return "equal";
    }
    return "sent " + std::to_string(got.size()) + " bytes, expected " +
           std::to_string(want.size()) + "; first difference at offset " + std::to_string(i);
}

// The same length and seed always give the same image. Even 256-byte pages count 0..255, and odd
// pages take bits 16..23 of the running state, so the seed only changes the odd pages.
Bytes MakeImage(std::size_t length, std::uint32_t seed) {
    Bytes image(length);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        // Every 256 bytes run once through all values, so 0x00, 0x1A, XON, XOFF, CAN... appear.
        image[i] =
            (i / 256) % 2 == 0 ? static_cast<std::uint8_t>(i) : static_cast<std::uint8_t>(x >> 16);
    }
    return image;
}

// ---- files ------------------------------------------------------------------------------------

}  // namespace quill::test
