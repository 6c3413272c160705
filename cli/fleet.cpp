#include "cli/fleet.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "cli/engine_run.h"
#include "cli/fleet_file.h"
#include "cli/fleet_journal.h"
#include "cli/fleet_view.h"
#include "cli/interrupt.h"
#include "cli/sha256.h"
#include "cli/wait_back.h"
#include "link/device_link.h"
#include "link/wait.h"
#include "upgrade/firmware_file.h"
#include "upgrade/xmodem.h"

namespace quill::cli {
namespace {

// The engine keeps the image buffer (74 KiB) on the run's stack; the rest is small.
constexpr std::size_t kWorkerStackBytes = 1u << 20;
constexpr auto kLiveRedraw = std::chrono::milliseconds(200);
constexpr auto kPipeTick = std::chrono::milliseconds(500);
constexpr int kMaxBackoffMs = 60 * 1000;
constexpr auto kBackoffSlice = std::chrono::milliseconds(20);

double SecondsSince(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A joinable thread with a stack of our size: a fleet of 64 runs holds 64 of them at once.
class Worker {
  public:
    explicit Worker(std::function<void()> body) : body_(std::move(body)) {
        pthread_attr_t attr;
        ::pthread_attr_init(&attr);
        ::pthread_attr_setstacksize(&attr, kWorkerStackBytes);
        const int error = ::pthread_create(&thread_, &attr, &Worker::Start, this);
        ::pthread_attr_destroy(&attr);
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "cannot start a worker thread");
        }
    }
    ~Worker() { ::pthread_join(thread_, nullptr); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

  private:
    static void* Start(void* self) {
        static_cast<Worker*>(self)->body_();
        return nullptr;
    }
    std::function<void()> body_;
    pthread_t thread_{};
};

// A reader whose link did not open or whose transfer failed may be tried again; a reader that
// refused (reply byte not zero), an interrupted run and a bad image never are.
bool Retryable(const EngineOutcome& outcome) {
    if (outcome.threw) {
        return false;
    }
    switch (outcome.report.step) {
        case UpgradeStep::LinkOpenFailed:
        case UpgradeStep::FrameNotSent:
        case UpgradeStep::ReplyShort:
        case UpgradeStep::Cancelled:
        case UpgradeStep::NoSync:
        case UpgradeStep::BlockFailed:
        case UpgradeStep::EotFailed:
        case UpgradeStep::ShortTransfer:
            return true;
        default:
            return false;
    }
}

class Fleet;

// One reader's front end for one attempt: the sealed image's path, the reader's link settings,
// its progress onto the board. Nothing of it is shared with another reader's run.
class FleetFrontEnd final : public FrontEnd, public LinkTap {
  public:
    FleetFrontEnd(Fleet& fleet, int index, std::string imagePath, LinkSettings link)
        : fleet_(fleet), index_(index), imagePath_(std::move(imagePath)), link_(std::move(link)) {}

    void SetStatusText(std::string_view text) override {
        if (!text.empty()) {
            outcome_ = std::string(text);
        }
    }
    void ShowMessage(std::string_view text) override;
    void LockControls() override {}
    void UnlockControls() override {}
    void ProgressBegin(std::int32_t total) override;
    void ProgressSet(std::int32_t position) override;
    void ProgressEnd() override {}
    bool ExchangeData(bool fromControls, std::string& path) override {
        if (fromControls) {
            path = imagePath_;
        }
        return true;
    }
    LinkSettings ReadLinkSettings() override { return link_; }
    // The first SIGINT, SIGTERM or SIGHUP stops every run of the fleet; a second one at once.
    bool CancelRequested() override { return InterruptRequested(); }
    bool StopNowRequested() override { return ::quill::cli::StopNowRequested(); }

    // Tells the operator once when a first stop finds the run waiting for the reader's answer
    // to its end of transmission.
    void OnWait() override;
    // LinkTap: notes the end of transmission going out.
    void OnBytes(bool toReader, const std::uint8_t* bytes, int count) override;

    const std::string& outcome() const { return outcome_; }
    const LinkSettings& link() const { return link_; }

  private:
    Fleet& fleet_;
    int index_;
    std::string imagePath_;
    LinkSettings link_;
    std::string outcome_;
    bool eotSent_ = false;
    bool toldWaitingForTheEnd_ = false;
};

class Fleet {
  public:
    Fleet(const Options& options, const UpgradeCredentials& credentials, std::string refusalNote,
          std::vector<FleetReader> readers, int waves, std::vector<std::uint8_t> image,
          std::string sha256, FleetView& view, FleetJournal* journal)
        : options_(options),
          credentials_(credentials),
          refusalNote_(std::move(refusalNote)),
          readers_(std::move(readers)),
          waves_(waves),
          image_(std::move(image)),
          sha256_(std::move(sha256)),
          view_(view),
          journal_(journal),
          slots_(readers_.size()),
          records_(readers_.size()) {
        for (std::size_t i = 0; i < readers_.size(); ++i) {
            records_[i].reader = &readers_[i];
        }
    }

    // Runs every wave; returns the exit status.
    int Run();

    // From the runs' front ends, on their threads.
    void ProgressBegin(int index, std::int32_t total);
    void ProgressSet(int index, std::int32_t position);
    void Message(int index, std::string_view text);
    void Heard(int index);

  private:
    struct Slot {
        std::atomic<std::int32_t> total{0};
        std::atomic<std::int32_t> position{0};
        bool running = false;  // under mutex_
        int attempt = 0;       // under mutex_
        std::atomic<int> lastQuarter{-1};
        Clock::time_point transferBegan{};  // under mutex_
        bool waitingBack = false;           // under mutex_
        Clock::time_point waitBegan{};      // under mutex_
        bool retrying = false;              // waiting out the back-off before a retry; mutex_
        // The reader's last byte (or the transfer's beginning), as steady-clock ticks.
        std::atomic<Clock::rep> lastHeard{0};
    };

    // What the runs have to say, for the main thread to show: the runs never write to standard
    // output or error themselves, so a reader of the output that falls behind (a pager, a full
    // pipe) holds up the view and nothing else, never a transfer.
    struct Event {
        enum class Kind { Milestone, Note, Ended } kind = Kind::Note;
        int index = -1;  // Milestone, Ended
        int percent = 0;
        std::int32_t position = 0;
        std::int32_t total = 0;
        std::string text;  // Note
    };
    // Under mutex_.
    void Post(Event event) { events_.push_back(std::move(event)); }
    // Main thread, without mutex_: shows what was posted.
    void Show(std::deque<Event>& events);

    void Work();
    void RunReader(int index);
    // Under mutex_: no new upgrade (or retry) may start.
    bool StopStarting() const {
        return InterruptRequested() ||
               (options_.maxFailures > 0 && failed_ + notBack_ >= options_.maxFailures);
    }
    // Under mutex_.
    FleetCounts Counts() const;
    std::vector<InFlight> InFlightNow() const;
    // Waits out the back-off before a retry; false when the fleet stops meanwhile.
    bool Backoff(int ms);

    const Options& options_;
    const UpgradeCredentials& credentials_;
    const std::string refusalNote_;  // added to a refusal's reason
    const std::vector<FleetReader> readers_;
    const int waves_;
    const std::vector<std::uint8_t> image_;
    const std::string sha256_;
    FleetView& view_;
    FleetJournal* journal_;
    const Clock::time_point began_ = Clock::now();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::vector<FleetRecord> records_;
    std::vector<bool> pending_ = std::vector<bool>(readers_.size(), true);
    std::deque<int> queue_;
    std::deque<Event> events_;
    std::mutex journalMutex_;  // the journal's appends, apart from the board's lock
    int active_ = 0;           // workers of the current wave still running
    int failed_ = 0;
    int upgraded_ = 0;
    int skipped_ = 0;
    int unconfirmed_ = 0;  // not failures of the reader: a second stop cut the end short
    int notStarted_ = 0;
    int notBack_ = 0;             // upgraded, not back within --wait-back: a failure for the budget
    std::int64_t bytesDone_ = 0;  // image bytes of the readers that ended
    std::string journalError_;
    bool noThreads_ = false;  // a wave could not start a single worker thread
};

void FleetFrontEnd::ShowMessage(std::string_view text) {
    if (text == kTextFileBad || text == kTextFileLarge || text == kTextOpenFailed) {
        outcome_ = std::string(text);
        return;
    }
    fleet_.Message(index_, text);
}

void FleetFrontEnd::OnBytes(bool toReader, const std::uint8_t* bytes, int count) {
    if (toReader && count == 1 && bytes[0] == xmodem::kEot) {
        eotSent_ = true;
    }
    if (!toReader && count > 0) {
        fleet_.Heard(index_);  // for the live view's "no answer for N s"
    }
}

void FleetFrontEnd::OnWait() {
    if (!toldWaitingForTheEnd_ && eotSent_ && InterruptRequested() &&
        !::quill::cli::StopNowRequested()) {
        toldWaitingForTheEnd_ = true;
        fleet_.Message(index_, kWaitingForTheEndNote);
    }
}

void FleetFrontEnd::ProgressBegin(std::int32_t total) {
    fleet_.ProgressBegin(index_, total);
}

void FleetFrontEnd::ProgressSet(std::int32_t position) {
    fleet_.ProgressSet(index_, position);
}

void Fleet::Heard(int index) {
    slots_[static_cast<std::size_t>(index)].lastHeard.store(Clock::now().time_since_epoch().count(),
                                                            std::memory_order_relaxed);
}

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
    const int quarter = static_cast<int>(std::min<std::int64_t>(position, total) * 4 / total);
    int last = slot.lastQuarter.load(std::memory_order_relaxed);
    if (quarter <= last || !slot.lastQuarter.compare_exchange_strong(last, quarter)) {
        return;  // the lock is taken four times a transfer, not once a block
    }
    {
        const std::lock_guard lock(mutex_);
        Post({Event::Kind::Milestone, index, quarter * 25, std::min(position, total), total, {}});
    }
}

void Fleet::Message(int index, std::string_view text) {
    const std::lock_guard lock(mutex_);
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
    c.waiting = c.readers - c.upgraded - c.failed - c.skipped - c.unconfirmed - c.notStarted -
                c.notBack - c.running - c.retrying;
    // Time left from the bytes moved so far: every reader still to do needs the whole image.
    const double elapsed = SecondsSince(began_);
    const std::int64_t done = bytesDone_ + inFlightBytes;
    const int toDo = c.waiting + c.running + c.retrying;
    const std::int64_t todo =
        static_cast<std::int64_t>(toDo) * static_cast<std::int64_t>(image_.size()) - inFlightBytes;
    if (toDo == 0) {
        c.secondsLeft = 0;
    } else if (done > 0 && elapsed > 0) {
        c.secondsLeft = static_cast<double>(todo) / (static_cast<double>(done) / elapsed);
    }
    return c;
}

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
        f.seconds = f.total > 0 ? std::chrono::duration<double>(now - s.transferBegan).count() : 0;
        f.waitingBack = s.waitingBack;
        f.waitSeconds =
            s.waitingBack ? std::chrono::duration<double>(now - s.waitBegan).count() : 0;
        if (f.total > 0) {
            const Clock::time_point heard(Clock::duration(s.lastHeard.load()));
            f.silentSeconds = std::chrono::duration<double>(now - heard).count();
        }
        list.push_back(std::move(f));
    }
    return list;
}

bool Fleet::Backoff(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(mutex_);
    while (Clock::now() < until) {
        if (StopStarting()) {
            return false;
        }
        changed_.wait_for(lock, kBackoffSlice);
    }
    return !StopStarting();
}

void Fleet::RunReader(int index) {
    const auto i = static_cast<std::size_t>(index);
    const FleetReader& reader = readers_[i];
    Slot& slot = slots_[i];
    FleetRecord& record = records_[i];
    record.began = SecondsSince(began_);
    EngineOutcome outcome;
    for (int attempt = 1;; ++attempt) {
        {
            const std::lock_guard lock(mutex_);
            slot.running = true;
            slot.attempt = attempt;
            slot.total.store(0);
            slot.position.store(0);
        }
        record.attempts = attempt;
        std::string why;
        const SealedImage copy(image_.data(), image_.size(), &why);
        if (!copy.valid()) {
            outcome = EngineOutcome{};
            outcome.json.status = kTextFileBad;
            outcome.json.reason = why;
            outcome.exitStatus = kExitUsage;
            outcome.threw = true;
            break;
        }
        FleetFrontEnd frontEnd(*this, index, copy.path(), reader.link);
        DeviceLink link(frontEnd);  // this run's one link
        link.SetTap(&frontEnd);     // it sees the end of transmission go out
        outcome = RunEngineUpgrade(frontEnd, link, credentials_, frontEnd.link(),
                                   frontEnd.outcome(), refusalNote_);
        if (outcome.json.ok || !Retryable(outcome) || attempt > options_.retries) {
            break;
        }
        const int delay = static_cast<int>(std::min<std::int64_t>(
            static_cast<std::int64_t>(options_.retryDelayMs) << std::min(attempt - 1, 16),
            kMaxBackoffMs));
        {
            const std::lock_guard lock(mutex_);
            slot.running = false;
            slot.retrying = true;
            char text[64];
            std::snprintf(text, sizeof text, "retry %d of %d in %.1f s: ", attempt,
                          options_.retries, delay / 1000.0);
            Post({Event::Kind::Note, -1, 0, 0, 0, reader.name + ": " + text + outcome.json.reason});
        }
        const bool retry = Backoff(delay);
        {
            const std::lock_guard lock(mutex_);
            slot.retrying = false;
        }
        if (!retry) {
            if (InterruptRequested()) {
                // Stopped while waiting for the retry: what ends it is the stop, not the
                // failure before it (which the retry note has shown).
                outcome.report.step = UpgradeStep::Interrupted;
                outcome.json.status = kTextFail;
                outcome.json.reason = DescribeFailure(outcome.report);
                outcome.exitStatus = ExitStatusOf(outcome.report);
            }
            break;
        }
    }
    // --wait-back: an upgraded reader over TCP is waited for until it has restarted and accepts
    // again (this worker, and so the wave, waits with it); a serial one is not probed.
    WaitBack back;
    if (outcome.json.ok && options_.waitBackMs > 0) {
        if (!IsSerial(reader.link.mode)) {
            {
                const std::lock_guard lock(mutex_);
                slot.waitingBack = true;
                slot.waitBegan = Clock::now();
                char text[96];
                std::snprintf(text, sizeof text,
                              ": upgraded; waiting up to %.1f s for it to restart and come back",
                              options_.waitBackMs / 1000.0);
                Post({Event::Kind::Note, -1, 0, 0, 0, reader.name + text});
            }
            back = WaitForReaderBack(reader.link, options_.waitBackMs,
                                     [] { return InterruptRequested(); });
            const std::lock_guard lock(mutex_);
            slot.waitingBack = false;
        }
        record.back = back.Text();
    }
    // The record is this worker's until the Ended event is posted; the main thread reads it
    // only after taking that event.
    record.outcome = outcome.json;
    const bool unconfirmed = outcome.report.step == UpgradeStep::SentUnconfirmed;
    record.result = !outcome.json.ok ? (unconfirmed ? FleetRecord::Result::Unconfirmed
                                                    : FleetRecord::Result::Failed)
                    : back.failed()  ? FleetRecord::Result::NotBack
                                     : FleetRecord::Result::Upgraded;
    record.ended = SecondsSince(began_);
    record.time = UtcNow();
    std::string journalProblem;
    if (journal_ != nullptr) {
        // Synced before the outcome is shown: what the operator has seen is in the journal.
        const std::lock_guard lock(journalMutex_);
        std::string why;
        if (journalError_.empty() && !journal_->Append(FormatFleetRecord(record, sha256_), &why)) {
            journalError_ = why;
            journalProblem = "the journal could not be written (" + why +
                             "); outcomes from here on are not in it";
        }
    }
    const std::lock_guard lock(mutex_);
    slot.running = false;
    (record.result == FleetRecord::Result::Upgraded      ? upgraded_
     : record.result == FleetRecord::Result::NotBack     ? notBack_
     : record.result == FleetRecord::Result::Unconfirmed ? unconfirmed_
                                                         : failed_) += 1;
    bytesDone_ += static_cast<std::int64_t>(image_.size());
    if (!journalProblem.empty()) {
        Post({Event::Kind::Note, -1, 0, 0, 0, journalProblem});
    }
    Post({Event::Kind::Ended, index, 0, 0, 0, {}});
    changed_.notify_all();
}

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

void Fleet::Work() {
    for (;;) {
        int index = -1;
        {
            const std::lock_guard lock(mutex_);
            if (!queue_.empty() && !StopStarting()) {
                index = queue_.front();
                queue_.pop_front();
                pending_[static_cast<std::size_t>(index)] = false;
            }
            if (index < 0) {
                --active_;
                changed_.notify_all();
                return;
            }
        }
        RunReader(index);
    }
}

int Fleet::Run() {
    // Readers the journal shows upgraded with this image come first, as skipped.
    if (journal_ != nullptr && !options_.force) {
        for (std::size_t i = 0; i < readers_.size(); ++i) {
            if (journal_->Upgraded(readers_[i].target, sha256_)) {
                pending_[i] = false;
                records_[i].result = FleetRecord::Result::Skipped;
                records_[i].outcome.reason = "upgraded with this image at " +
                                             journal_->UpgradedAt(readers_[i].target, sha256_);
                ++skipped_;
                view_.Ended(records_[i], sha256_);
            }
        }
    }
    if (options_.waitBackMs > 0 &&
        std::any_of(readers_.begin(), readers_.end(),
                    [](const FleetReader& r) { return IsSerial(r.link.mode); })) {
        view_.Note("--wait-back: serial readers are not probed; no wave waits for them");
    }
    for (int wave = 1; wave <= waves_; ++wave) {
        std::size_t count = 0;
        {
            const std::lock_guard lock(mutex_);
            if (StopStarting()) {
                break;
            }
            for (std::size_t i = 0; i < readers_.size(); ++i) {
                if (readers_[i].wave == wave && pending_[i]) {
                    queue_.push_back(static_cast<int>(i));
                }
            }
            count = queue_.size();
            active_ = static_cast<int>(
                std::min<std::size_t>(count, static_cast<std::size_t>(options_.jobs)));
        }
        if (count == 0) {
            continue;
        }
        std::vector<std::unique_ptr<Worker>> workers;
        const int starting = active_;
        for (int k = 0; k < starting; ++k) {
            try {
                workers.push_back(std::make_unique<Worker>([this] { Work(); }));
            } catch (const std::system_error&) {
                // Fewer threads than asked: those that run take the rest of the queue.
                const std::lock_guard lock(mutex_);
                active_ -= starting - k;
                if (workers.empty()) {
                    queue_.clear();
                    noThreads_ = true;
                    Post({Event::Kind::Note, -1, 0, 0, 0,
                          "cannot start a worker thread; the wave cannot run"});
                }
                break;
            }
        }
        std::deque<Event> events;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait_for(lock, options_.quiet ? kPipeTick : kLiveRedraw);
            const bool running = active_ > 0;
            events.swap(events_);
            const std::vector<InFlight> inFlight = InFlightNow();
            const FleetCounts counts = Counts();
            lock.unlock();  // the output may block; the runs must not wait for it
            Show(events);
            view_.Draw(inFlight, counts);
            lock.lock();
            if (!running) {
                break;
            }
        }
        queue_.clear();
        events.swap(events_);
        lock.unlock();
        Show(events);
        workers.clear();  // joins
    }
    // What never started: after an interrupt, or once the failure budget was spent.
    const bool interrupted = InterruptRequested();
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        if (pending_[i]) {
            pending_[i] = false;
            records_[i].result = FleetRecord::Result::NotStarted;
            records_[i].outcome.reason =
                interrupted && OutputLost() && InterruptSignal() == 0
                    ? std::string("stopped before it started: the output could not be written")
                : interrupted ? std::string("interrupted before it started")
                : noThreads_  ? std::string("no worker thread could be started")
                              : "the failure budget (--max-failures " +
                                   std::to_string(options_.maxFailures) + ") was spent";
            ++notStarted_;
            view_.Ended(records_[i], sha256_);
        }
    }
    if (!journalError_.empty()) {
        view_.Note("the journal " + *options_.journal + " is incomplete: " + journalError_);
    }
    FleetCounts counts = Counts();
    counts.journalIncomplete = !journalError_.empty();
    view_.Finish(records_, counts, sha256_, SecondsSince(began_), interrupted);
    int status = failed_ > 0 || unconfirmed_ > 0 || notStarted_ > 0 || notBack_ > 0 ? kExitFailed
                                                                                    : kExitOk;
    if (!view_.outputOk()) {
        status = status == kExitOk ? kExitOutput : status;
    }
    // A journal without every outcome misleads the next run (it would upgrade a reader again or
    // skip one that failed): that outweighs a failed reader and unwritten output.
    if (counts.journalIncomplete) {
        status = kExitJournal;
    }
    return InterruptExitStatus(status);
}

void PrintEarlyError(bool json, std::FILE* out, std::FILE* err, const std::string& status,
                     const std::string& reason) {
    JsonOutcome outcome = ArgumentErrorOutcome(reason);
    outcome.status = status;
    if (json) {
        std::fprintf(out, "%s\n", FormatJson(outcome).c_str());
    } else if (!status.empty()) {
        std::fprintf(out, "%s\n", status.c_str());
    }
    std::fflush(out);
    std::fprintf(err, "quillmere-cli: %s\n", reason.c_str());
    std::fflush(err);
}

}  // namespace

SealedImage::SealedImage(const std::uint8_t* data, std::size_t size, std::string* why) {
    UniqueFd fd(::memfd_create("quillmere-image", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        *why = std::string("cannot make a private copy of the image: ") + std::strerror(errno);
        return;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd.get(), data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *why = std::string("cannot make a private copy of the image: ") +
                   std::strerror(n < 0 ? errno : EIO);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
        0) {
        *why = std::string("cannot seal the private copy of the image: ") + std::strerror(errno);
        return;
    }
    path_ = "/proc/self/fd/" + std::to_string(fd.get());
    fd_ = fd.release();
}

SealedImage::~SealedImage() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int RunFleet(const Options& options, const UpgradeCredentials& credentials,
             const CredentialsSource& source, const DiscoveryRoots& roots, std::FILE* out,
             std::FILE* err) {
    // The fleet file first: a bad line stops everything before any file or link is touched.
    FleetParse fleet = LoadFleet(options.fleetFile, options.link.baudIndex, roots);
    if (!fleet.errors.empty()) {
        std::string all;
        for (const std::string& e : fleet.errors) {
            std::fprintf(err, "quillmere-cli: %s\n", e.c_str());
            all += (all.empty() ? "" : "; ") + e;
        }
        std::fprintf(err, "quillmere-cli: the fleet file has %zu fault%s; nothing was sent\n",
                     fleet.errors.size(), fleet.errors.size() == 1 ? "" : "s");
        if (options.json) {
            std::fprintf(out, "%s\n", FormatJson(ArgumentErrorOutcome(all)).c_str());
        }
        std::fflush(out);
        std::fflush(err);
        return kExitUsage;
    }

    // The image, read once; every reader gets these bytes.
    auto buffer = std::make_unique<FirmwareImage>();
    FirmwareLoad load;
    try {
        load = LoadFirmware(options.firmware, *buffer, [] { return InterruptRequested(); });
    } catch (const std::system_error& e) {
        PrintEarlyError(options.json, out, err, kTextFileBad, e.what());
        return kExitUsage;
    }
    if (load.stopped) {  // a stop before any link opens opens none
        PrintEarlyError(options.json, out, err, kTextFail, "interrupted before anything was sent");
        return InterruptExitStatus(kExitFailed);
    }
    if (load.check != FileCheck::Ok) {
        UpgradeReport report;
        report.step = load.check == FileCheck::TooLarge ? UpgradeStep::FileTooLarge
                                                        : UpgradeStep::FileCannotOpen;
        report.osError = load.osError;
        PrintEarlyError(options.json, out, err,
                        load.check == FileCheck::TooLarge ? kTextFileLarge : kTextFileBad,
                        DescribeFailure(report));
        return kExitUsage;
    }
    std::vector<std::uint8_t> image(buffer->begin(), buffer->begin() + load.length);
    buffer.reset();
    const std::string sha256 = Sha256Hex(image.data(), image.size());
    {
        std::string why;
        const SealedImage probe(image.data(), image.size(), &why);
        UniqueFd check(probe.valid() ? ::open(probe.path().c_str(), O_RDONLY | O_CLOEXEC) : -1);
        if (!check) {
            PrintEarlyError(options.json, out, err, "",
                            why.empty() ? "cannot read the private copy of the image through " +
                                              probe.path() + ": " + std::strerror(errno)
                                        : why);
            return kExitUsage;
        }
    }

    FleetJournal journal;
    if (options.journal) {
        std::string why;
        if (!journal.Open(*options.journal, {options.firmware, options.fleetFile}, &why)) {
            PrintEarlyError(options.json, out, err, "", why);
            return kExitUsage;
        }
        if (journal.damagedLines() > 0) {
            std::fprintf(
                err,
                "quillmere-cli: %d line%s of the journal %s could not be read and %s passed over\n",
                journal.damagedLines(), journal.damagedLines() == 1 ? "" : "s",
                options.journal->c_str(), journal.damagedLines() == 1 ? "was" : "were");
        }
    }

    // Where the credentials came from, once everything is checked and before anything is sent.
    if (!options.quiet) {
        for (const std::string& line : CredentialsLines(source)) {
            std::fprintf(err, "quillmere-cli: %s\n", line.c_str());
        }
        std::fflush(err);
    }
    FleetViewMode mode;
    mode.json = options.json;
    mode.progress = !options.quiet;
    mode.live = ::isatty(::fileno(err)) == 1 && !OutcomesMayShareTheTerminal(out);
    mode.summaryExtra = CredentialsJsonMembers(source);
    FleetView view(mode, out, err);
    view.Image(options.firmware, load.length, sha256);
    Fleet run(options, credentials, RefusalNote(source), std::move(fleet.readers), fleet.waves,
              std::move(image), sha256, view, options.journal ? &journal : nullptr);
    return run.Run();
}

}  // namespace quill::cli
