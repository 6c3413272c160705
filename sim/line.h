// One session's byte line to the tool: an accepted TCP socket or the master side of a pty.
//
// Reads are buffered and remember when each byte arrived, so answers can be timed from the
// first byte of the message they answer. The descriptor is not owned: the transport that
// opened it closes it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace sim {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Results of Line::Get besides a byte 0..255.
inline constexpr int kTimedOut = -1;  // the deadline passed with nothing
inline constexpr int kClosed = -2;    // the tool closed the connection or the pty slave
inline constexpr int kStopped = -3;   // SIGTERM or SIGINT arrived

class Line {
  public:
    // `pty`: the descriptor is a pty master, whose line rate the tool sets on the slave.
    // `baud` > 0 fixes the rate used for wire times (also on TCP); `stop` is raised by signals,
    // on whichever thread they land, and read by every session's thread.
    Line(int fd, bool pty, long baud, long answerDelayMs, const std::atomic<int>* stop);

    // The next byte, waiting until `deadline`; *arrival receives when it came in.
    int Get(Clock::time_point deadline, Clock::time_point* arrival = nullptr);
    // Writes now. False when the line is gone.
    bool Send(const std::uint8_t* bytes, int count);
    bool SendByte(std::uint8_t byte) { return Send(&byte, 1); }
    // Sends `count` bytes as the answer to a message of `received` bytes whose first byte came
    // at `start`: at once, as a reader does; with --baud no earlier than the message's wire time
    // at that rate; and always --answer-delay later.
    bool Answer(const std::uint8_t* bytes, int count, Clock::time_point start, int received);
    // Two CAN as an answer, back to back in one write, timed as Answer.
    bool AnswerCancel(Clock::time_point start, int received);
    // Discards input until the line has been quiet for `quiet` or `limit` has passed; returns
    // how many bytes went.
    int Purge(Ms quiet, Ms limit);
    // Discards input until the tool closes its end, `deadline` passes or a signal arrives.
    void DrainUntilClosed(Clock::time_point deadline);
    // Sleeps until `when` unless a signal arrives first; false when stopped.
    bool SleepUntil(Clock::time_point when);

    // Wire time of `bytes` at the line's rate, 10 bits a byte; zero when no rate applies.
    Clock::duration WireTime(int bytes) const;
    bool closed() const { return closed_; }
    bool stopped() const { return *stop_ != 0; }
    bool pty() const { return pty_; }
    Ms answerDelay() const { return answerDelay_; }

  private:
    long Rate() const;
    bool Fill(Clock::time_point deadline);

    int fd_;
    bool pty_;
    long baud_;
    Ms answerDelay_;
    const std::atomic<int>* stop_;
    bool closed_ = false;
    std::array<std::uint8_t, 4096> buffer_{};
    std::array<Clock::time_point, 4096> arrival_{};
    int head_ = 0;
    int tail_ = 0;
};

}  // namespace sim
