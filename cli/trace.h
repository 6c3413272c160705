// --trace FILE: a timestamped hex dump of both directions of the link, for support.
//
// One line per chunk the link moved:
//     200.153 > 27 0a ff 18 30 61 64 6d 69 6e 00 00 00 00 00 00 00 ** ** ** ** ** ** 00 00 01 2c 9c
//   milliseconds since the link opened (three decimals), '>' tool to reader or '<' reader to tool,
//   the byte count, the bytes in hex. Lines starting with '#' are notes (the link, open, close).
// The password field of the request frame (offsets 16 to 21 of the first 27 bytes the tool sends
// after the link opened) is written as "**"; every other byte as it went.
//
// The first line is kTraceHeader and the rest of the legend; by it a trace of ours is known.
//
// The trace never destroys data. Prepare() refuses, before anything is read or sent, a path that
// is a symbolic link, a folder, a block device, the firmware file itself (the same device and
// inode, so also a hard link to it), or an existing non-empty regular file that is not a trace
// of ours; a folder that is missing or not writable is refused too. The file is opened only by
// Start(), when the run asks for the link settings, after the firmware has been read: the same
// checks are made again on the opened file, and only then is it emptied. Notes written before
// Start() wait for it; a run that never reaches the link leaves no trace file.
//
// The file is created with mode 0600. Writing it never disturbs the upgrade: after a failed
// open or write the trace stops and only says so. The lines are written by a thread of the
// trace's own from a backlog of kTraceBacklogBytes: a file that cannot keep up (a FIFO whose
// reader stalls, a slow disk) never holds up the run or a stop; the lines that do not fit are
// lost, and one note in the trace says where.
//
// A path through one of the process's own descriptors (/dev/stderr, /dev/fd/N, /proc/self/fd/N)
// is no symbolic link an attacker planted: it names the terminal, pipe or file that descriptor
// is, and is checked as that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "link/device_link.h"
#include "link/unique_fd.h"
#include "link/wait.h"

namespace quill::cli {

// How every trace of ours begins.
inline constexpr std::string_view kTraceHeader = "# quillmere-cli link trace";
// The most text waiting for the trace's thread; lines beyond it are lost.
inline constexpr std::size_t kTraceBacklogBytes = 64u << 10;
// At the end of the run, how long the lines still waiting may take to go out.
inline constexpr Ms kTraceDrainLimit{1000};

class LinkTrace final : public LinkTap {
  public:
    LinkTrace();
    ~LinkTrace() override;
    LinkTrace(const LinkTrace&) = delete;
    LinkTrace& operator=(const LinkTrace&) = delete;

    // Checks that `path` may become the trace of an upgrade of `firmware`, changing nothing.
    // False with the reason in *why (it starts "cannot write the trace file PATH: ").
    bool Prepare(const std::string& path, const std::string& firmware, std::string* why);
    // Opens the prepared file, checks it again and empties it, then writes the legend and the
    // notes that waited. Does nothing when not prepared or already started. A failure stops the
    // trace as a failed write does (writeError()).
    void Start();

    // A note line: "# " + text.
    void Note(std::string_view text);
    // The link has just opened: the clock starts and the request frame is the next thing sent.
    void LinkOpened();
    // The link has closed: a note with the time.
    void LinkClosed();
    void OnBytes(bool toReader, const std::uint8_t* bytes, int count) override;
    void OnDropped(const std::uint8_t* bytes, int count) override;

    // Lets the lines still waiting go out, for at most kTraceDrainLimit (less once a stop was
    // asked for); what is left then is lost. Nothing is written after it.
    void Finish();

    // errno of the open or write that stopped the trace, 0 while all went well.
    int writeError() const;
    // Lines the trace could not keep up with.
    long lostLines() const;

  private:
    struct Output;
    double MsSinceOpen() const;
    void WriteLine();

    std::string path_;            // set by Prepare
    std::string firmware_;        // the firmware file's path, to compare with what Start opens
    bool ownDescriptor_ = false;  // the path names one of our descriptors (/dev/stderr)
    bool started_ = false;
    std::string pending_;             // note lines written before Start
    std::shared_ptr<Output> output_;  // shared with its thread, which may outlive a stalled end
    std::thread thread_;              // writes output_; joined, or let go at a stalled end
    Clock::time_point opened_ = Clock::now();
    long sentSinceOpen_ = 0;  // bytes sent since the link opened, to find the password field
    int openError_ = 0;
    std::string line_;  // reused for every line: no allocation per block once it has grown
};

}  // namespace quill::cli
