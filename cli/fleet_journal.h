// The fleet's journal: one JSON line per reader outcome, appended and synced as each reader ends,
// so that a fleet cut short (a signal, a power cut of the laptop) can be run again and skip the
// readers already upgraded with the same image.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/engine_run.h"
#include "cli/fleet_file.h"
#include "cli/reader_outcome.h"
#include "link/unique_fd.h"

namespace quill::cli {

// What one reader of a fleet came to: one line of the journal, and of --json.
struct FleetRecord {
    const FleetReader* reader = nullptr;
    ReaderOutcome outcome;  // status "" when no upgrade was tried (skipped, not started)
    int attempts = 0;
    double began = 0;  // seconds since the fleet began, for this reader's first attempt
    double ended = 0;
    std::string time;   // UTC wall-clock time of the end, 2026-12-16T17:02:03.123Z
    std::string trace;  // with --trace-dir: the last attempt's trace file
};

// {"target":...,"name":...,"wave":N,"result":...,"sha256":...,"status":...,"ok":...,
//  "reason":...,"image_bytes":...,"acknowledged_bytes":...,"block_size":...,"seconds":...,
//  "attempts":N,"began_s":...,"ended_s":...,"time":...} and, with --wait-back, "back":... (its
//  BackText); with --trace-dir, "trace":...
std::string FormatFleetRecord(const FleetRecord& record, const std::string& sha256);

// The current UTC time as ISO 8601 with milliseconds.
std::string UtcNow();

class FleetJournal {
  public:
    // Opens (creating with mode 0666 less the umask) and locks the journal, and reads what it
    // holds. False with a reason when it cannot be used: not a regular file, one of the files in
    // `keep` (the firmware, the fleet file: appending would destroy them), a file with content
    // of which no line is a journal line (not ours: likely a swapped argument), in use by
    // another fleet, unreadable. Nothing is written to a refused file.
    bool Open(const std::string& path, const std::vector<std::string>& keep, std::string* why);

    // True when the journal holds a success for `target` with the image `sha256`.
    bool Upgraded(const std::string& target, const std::string& sha256) const;
    // The time of that success, "" when none.
    std::string UpgradedAt(const std::string& target, const std::string& sha256) const;
    // Lines that could not be read (cut short or not ours), passed over.
    int damagedLines() const { return damagedLines_; }

    // One line, written with one write and synced before returning. False with errno's text;
    // then nothing of the line is left in the file (what a write took part of is cut off).
    bool Append(const std::string& line, std::string* why);

    // As Append, but the write and the sync are made by the journal's own thread, in the order
    // the lines were handed over, while the caller waits for its line as for a reader's answer
    // (WaitReady): a run on a fleet's poll loop sleeps, and the loop drives the other runs, however
    // slow the disk. Once a line has failed, the lines after it are not written: false with
    // *why empty.
    bool AppendInTurn(const std::string& line, std::string* why);

    bool open() const { return fd_.valid(); }

    FleetJournal() = default;
    FleetJournal(const FleetJournal&) = delete;
    FleetJournal& operator=(const FleetJournal&) = delete;
    // Ends the journal's thread once it has written what it was handed.
    ~FleetJournal();

  private:
    struct Entry;
    void WriteInTurn();

    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::deque<Entry*> queue_;  // handed over, not yet written; each caller's own, on its stack
    bool closing_ = false;
    bool failed_ = false;  // the writer's: a line failed, nothing more goes in
    std::thread writer_;
    UniqueFd fd_;
    std::map<std::pair<std::string, std::string>, std::string> upgraded_;  // (target, sha) → time
    int damagedLines_ = 0;
    bool endsWithNewline_ = true;
};

}  // namespace quill::cli
