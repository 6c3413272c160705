// The fleet's board: what the runs report (progress, notes, ends) and what the main thread
// shows of it.
#include "cli/fleet_run.h"

#include <algorithm>

namespace quill::cli::detail {

// Stores the clock's raw tick count, which InFlightNow turns back into a time point to tell how
// long the reader has been silent.
void Fleet::Heard(int index) {
    slots_[static_cast<std::size_t>(index)].lastHeard.store(Clock::now().time_since_epoch().count(),
                                                            std::memory_order_relaxed);
}

// Resets the slot for a new transfer: position and total are stored before the lock, the start
// time and quarter under it, and a 0 % milestone is posted so the view shows the transfer began.
void Fleet::ProgressBegin(int index, std::int32_t total) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    Heard(index);
    slot.position.store(0);
    slot.total.store(total);
    const std::lock_guard lock(mutex_);
    slot.transferBegan = Clock::now();
    slot.lastQuarter.store(0);
    Post({Event::Kind::Milestone, index, 0, 0, total, {}});
}

void Fleet::ProgressSet(int index, std::int32_t position) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    slot.position.store(position, std::memory_order_relaxed);
    const std::int32_t total = slot.total.load(std::memory_order_relaxed);
    if (total <= 0) {
        return;
    }
    // The quarter reached, with position clamped to total: for a total of 1000, position 260 gives
    // 1040 / 1000 = 1, and position 1000 or more gives 4.
    const int quarter = static_cast<int>(std::min<std::int64_t>(position, total) * 4 / total);
    int last = slot.lastQuarter.load(std::memory_order_relaxed);
    // Only the call that moves lastQuarter up posts; a call that loses the compare-exchange leaves
    // the post to the winner, so each quarter is posted at most once until ProgressBegin resets
    // it.
    if (quarter <= last || !slot.lastQuarter.compare_exchange_strong(last, quarter)) {
        return;  // the lock is taken four times a transfer, not once a block
    }
    {
        const std::lock_guard lock(mutex_);
        // Percent is the quarter times 25, so 25, 50, 75 or 100.
        Post({Event::Kind::Milestone, index, quarter * 25, std::min(position, total), total, {}});
    }
}

void Fleet::Message(int index, std::string_view text) {
    const std::lock_guard lock(mutex_);
    // A note belongs to no slot (index -1) and carries the reader's name as its prefix.
    Post({Event::Kind::Note, -1, 0, 0, 0,
          readers_[static_cast<std::size_t>(index)].name + ": " + std::string(text)});
}

FleetCounts Fleet::Counts() const {
    FleetCounts c;
    c.readers = static_cast<int>(readers_.size());
    c.upgraded = upgraded_;
    c.failed = failed_;
    c.skipped = skipped_;
    c.unconfirmed = unconfirmed_;
    c.notStarted = notStarted_;
    c.notBack = notBack_;
    std::int64_t inFlightBytes = 0;
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        if (slots_[i].running) {
            ++c.running;
            inFlightBytes += std::min(slots_[i].position.load(), slots_[i].total.load());
        } else if (slots_[i].retrying) {
            ++c.retrying;
        }
    }
    // Waiting is what is left once every ended and active state is subtracted: 10 readers with 3
    // upgraded, 1 failed and 2 running leave 4.
    c.waiting = c.readers - c.upgraded - c.failed - c.skipped - c.unconfirmed - c.notStarted -
                c.notBack - c.running - c.retrying;
    // Time left from the bytes moved so far: every reader still to do needs the whole image.
    const double elapsed = SecondsSince(began_);
    const std::int64_t done = bytesDone_ + inFlightBytes;
    const int toDo = c.waiting + c.running + c.retrying;
    const std::int64_t todo =
        static_cast<std::int64_t>(toDo) * static_cast<std::int64_t>(image_.size()) - inFlightBytes;
    // Time left is the bytes still to send over the average rate so far: 4 readers to do, a
    // 1000-byte image and 300 bytes in flight give 3700 bytes; 2700 bytes done in 30 s is 90 B/s,
    // so about 41 s. With no bytes moved yet, secondsLeft keeps its default.
    if (toDo == 0) {
        c.secondsLeft = 0;
    } else if (done > 0 && elapsed > 0) {
        c.secondsLeft = static_cast<double>(todo) / (static_cast<double>(done) / elapsed);
    }
    return c;
}

// Snapshot of the running readers for the live view; readers that are not running are left out.
std::vector<InFlight> Fleet::InFlightNow() const {
    std::vector<InFlight> list;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        const Slot& s = slots_[i];
        if (!s.running) {
            continue;
        }
        InFlight f;
        f.name = readers_[i].name;
        f.attempt = s.attempt;
        f.total = s.total.load();
        f.position = s.position.load();
        // Transfer time counts only once a total is set, which happens in ProgressBegin.
        f.seconds = f.total > 0 ? std::chrono::duration<double>(now - s.transferBegan).count() : 0;
        f.waitingBack = s.waitingBack;
        f.waitSeconds =
            s.waitingBack ? std::chrono::duration<double>(now - s.waitBegan).count() : 0;
        if (f.total > 0) {
            // lastHeard holds a raw tick count, rebuilt into a time point on the same clock.
            const Clock::time_point heard(Clock::duration(s.lastHeard.load()));
            f.silentSeconds = std::chrono::duration<double>(now - heard).count();
        }
        list.push_back(std::move(f));
    }
    return list;
}

// Hands the drained events to the view in the order they were posted, then empties the queue; an
// Ended event's index selects the record in records_.
void Fleet::Show(std::deque<Event>& events) {
    for (const Event& e : events) {
        switch (e.kind) {
            case Event::Kind::Milestone:
                view_.Milestone(readers_[static_cast<std::size_t>(e.index)].name, e.percent,
                                e.position, e.total);
                break;
            case Event::Kind::Note:
                view_.Note(e.text);
                break;
            case Event::Kind::Ended:
                view_.Ended(records_[static_cast<std::size_t>(e.index)], sha256_);
                break;
        }
    }
    events.clear();
}

}  // namespace quill::cli::detail
