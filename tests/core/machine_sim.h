// A protocol machine alone on simulated time: no link, no line, no threads. The reader's bytes
// and the stop requests are timed events; time jumps to the next thing that happens. Used by the
// machines' test tables and the sender machine's fuzz target (so no test framework here).
//
// The transport rules are the machine's own (its read limits); the simulation only carries its
// steps out, through the engine's one driver loop (upgrade/machine_driver.h): a write takes no time, a wait ends at the first byte, stop, loss or hang-up that
// comes before its deadline, or at the deadline. Bytes that came while nothing read them stay
// queued, in order, for the next read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "upgrade/machine_driver.h"
#include "upgrade/machine_step.h"

namespace quill::sim {

class MachineSim {
  public:
    explicit MachineSim(TimePoint start) : now_(start) {}

    // Starts afresh at `start`, keeping the buffers' room (a fuzz target runs one sim per input).
    void Reset(TimePoint start) { *this = MachineSim(start, std::move(*this)); }

    // The reader sends `bytes` arriving at `at` (not before the bytes it sent already).
    void Deliver(std::span<const std::uint8_t> bytes, TimePoint at) {
        if (!arrivals_.empty()) {
            at = std::max(at, arrivals_.back().at);
        }
        for (const std::uint8_t b : bytes) {
            arrivals_.push_back({at, b});
        }
    }
    void StopAt(TimePoint at) { first_ = at; }
    void StopNowAt(TimePoint at) { second_ = at; }
    void LoseAt(TimePoint at) { lost_ = at; }     // the serial device goes away
    void CloseAt(TimePoint at) { closed_ = at; }  // the TCP reader closes the connection

    TimePoint now() const { return now_; }
    const std::vector<std::uint8_t>& written() const { return written_; }
    // Every write step: when, and how many bytes.
    struct Write {
        TimePoint at;
        std::size_t size;
    };
    const std::vector<Write>& writes() const { return writes_; }
    // A write reports at most `count` bytes sent (a transport that took only part of a frame).
    void LimitWrites(int count) { writeLimit_ = count; }
    // Bytes delivered that no read has taken yet.
    std::size_t unread() const { return arrivals_.size() - read_; }
    int steps() const { return steps_; }

    // Runs `machine` (started by the caller) to its end, by the engine's one driver loop
    // (DriveMachine). `onWrite(sim, bytes)` is the reader: it hears every write at now() and may
    // Deliver its answer. `maxSteps` bounds a faulty machine.
    template <class Machine, class OnWrite>
    void Run(Machine& machine, OnWrite&& onWrite, int maxSteps = 1 << 22) {
        Carrier<OnWrite> carrier{*this, onWrite};
        steps_ += DriveMachine(machine, carrier, maxSteps - steps_);
    }

  private:
    // Carries the machine's steps out on simulated time.
    template <class OnWrite>
    struct Carrier {
        MachineSim& sim;
        OnWrite& onWrite;

        template <class Machine>
        void Before(Machine& machine) {
            sim.ApplyDue(machine);
        }
        template <class Machine>
        void Write(Machine& machine, const MachineStep& step) {
            sim.written_.insert(sim.written_.end(), step.bytes.begin(), step.bytes.end());
            sim.writes_.push_back({sim.now_, step.bytes.size()});
            if constexpr (requires { machine.Written(0, sim.now_); }) {
                machine.Written(std::min(static_cast<int>(step.bytes.size()), sim.writeLimit_),
                                sim.now_);
            } else {
                machine.Written(sim.now_);
            }
            onWrite(sim, step.bytes);
        }
        template <class Machine>
        void Await(Machine& machine, const MachineStep& step) {
            sim.Await(machine, step);
        }
        template <class Machine>
        void Pause(Machine& machine, const MachineStep& step) {
            if (!sim.AdvanceToControl(step.deadline)) {
                sim.now_ = std::max(sim.now_, step.deadline);
                if constexpr (requires { machine.Elapsed(sim.now_); }) {
                    machine.Elapsed(sim.now_);
                }
            }
        }
        template <class Machine>
        void CheckStop(Machine& machine, const MachineStep&) {
            machine.Proceed();
        }
        template <class Machine>
        void After(Machine&) {}
    };

    struct Arrival {
        TimePoint at;
        std::uint8_t byte;
    };

    MachineSim(TimePoint start, MachineSim&& room)
        : now_(start),
          arrivals_(std::move(room.arrivals_)),
          buffer_(std::move(room.buffer_)),
          written_(std::move(room.written_)),
          writes_(std::move(room.writes_)) {
        arrivals_.clear();
        buffer_.clear();
        written_.clear();
        writes_.clear();
    }

    static constexpr TimePoint kNever = TimePoint::max();
    static bool Due(TimePoint at, TimePoint by) { return at != kNever && at <= by; }
    TimePoint NextControl() const { return std::min({first_, second_, lost_}); }
    // Moves time to the next stop or loss when it comes by `deadline`.
    bool AdvanceToControl(TimePoint deadline) {
        const TimePoint next = NextControl();
        if (next == kNever || next > deadline) {
            return false;
        }
        now_ = std::max(now_, next);
        return true;
    }
    template <class Machine>
    void ApplyDue(Machine& machine) {
        if (Due(first_, now_)) {
            first_ = kNever;
            machine.Stop(StopAt::FirstStop);
        }
        if (Due(second_, now_)) {
            second_ = kNever;
            machine.Stop(StopAt::SecondStop);
        }
        if (Due(lost_, now_)) {
            lost_ = kNever;
            machine.LinkLost();
        }
    }
    template <class Machine>
    void Await(Machine& machine, const MachineStep& step) {
        const bool byteFirst = read_ < arrivals_.size() && arrivals_[read_].at <= step.deadline &&
                               arrivals_[read_].at < NextControl() &&
                               !(closed_ < arrivals_[read_].at);
        if (byteFirst) {
            now_ = std::max(now_, arrivals_[read_].at);
            // Everything there by now comes in one read, as a socket's or a port's would.
            std::size_t end = read_;
            while (end < arrivals_.size() && arrivals_[end].at <= now_ &&
                   end - read_ < static_cast<std::size_t>(step.wanted)) {
                ++end;
            }
            buffer_.clear();
            for (std::size_t i = read_; i < end; ++i) {
                buffer_.push_back(arrivals_[i].byte);
            }
            read_ += static_cast<std::size_t>(machine.Received(buffer_, now_));
            return;
        }
        if (AdvanceToControl(step.deadline)) {
            return;  // applied before the next step
        }
        if (Due(closed_, step.deadline)) {
            now_ = std::max(now_, closed_);
            machine.NothingCame(now_, LinkError::PeerClosed);
            return;
        }
        now_ = std::max(now_, step.deadline);
        machine.NothingCame(now_, LinkError::TimedOut);
    }

    TimePoint now_;
    std::vector<Arrival> arrivals_;
    std::size_t read_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> written_;
    std::vector<Write> writes_;
    int writeLimit_ = 1 << 30;
    TimePoint first_ = kNever, second_ = kNever, lost_ = kNever, closed_ = kNever;
    int steps_ = 0;
};

}  // namespace quill::sim
