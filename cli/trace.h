// --trace FILE: a timestamped hex dump of both directions of the link, for support.
//
// One line per chunk the link moved:
//     200.153 > 27 0a ff 18 30 61 64 6d 69 6e 00 00 00 00 00 00 00 ** ** ** ** ** ** 00 00 01 2c 9c
//   milliseconds since the link opened (three decimals), '>' tool to reader or '<' reader to tool,
//   the byte count, the bytes in hex. Lines starting with '#' are notes (the link, open, close).
// The password field of the request frame (offsets 16 to 21 of the first 27 bytes the tool sends
// after the link opened) is written as "**"; every other byte as it went.
//
// The file is created with mode 0600 and never through a symbolic link. Writing it never
// disturbs the upgrade: after the first failed write the trace stops and only says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "link/device_link.h"
#include "link/unique_fd.h"
#include "link/wait.h"

namespace quill::cli {

class LinkTrace final : public LinkTap {
  public:
    LinkTrace() = default;
    LinkTrace(const LinkTrace&) = delete;
    LinkTrace& operator=(const LinkTrace&) = delete;

    // Creates (or empties) the file. False with the reason in *why when it cannot be opened
    // for writing, or is a symbolic link.
    bool Open(const std::string& path, std::string* why);

    // A note line: "# " + text.
    void Note(std::string_view text);
    // The link has just opened: the clock starts and the request frame is the next thing sent.
    void LinkOpened();
    // The link has closed: a note with the time.
    void LinkClosed();
    void OnBytes(bool toReader, const std::uint8_t* bytes, int count) override;

    // errno of the write that stopped the trace, 0 while all went well.
    int writeError() const { return writeError_; }

  private:
    double MsSinceOpen() const;
    void WriteLine();

    UniqueFd fd_;
    Clock::time_point opened_ = Clock::now();
    long sentSinceOpen_ = 0;  // bytes sent since the link opened, to find the password field
    int writeError_ = 0;
    std::string line_;  // reused for every line: no allocation per block once it has grown
};

}  // namespace quill::cli
