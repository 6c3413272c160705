// A descriptor read to its end: the fleet file and the journal, each read once when it opens.
#pragma once

#include <cstddef>
#include <string>

namespace quill::cli {

struct WholeRead {
    enum class End {
        Complete,  // the end of the file (or of the pipe's writer) was reached
        TooLarge,  // more than the limit: the text holds what was read so far
        Stopped,   // the stop descriptor became readable while a pipe's writer was awaited
        Failed,    // read failed with `error`
    };
    End end = End::Complete;
    int error = 0;  // errno, with Failed
};

// Appends what `fd` holds from its current offset to `text`. A descriptor without blocking
// whose writer has nothing yet (a pipe) is waited for, until `stopFd` (-1: none) becomes
// readable. More than `limit` bytes end the read with TooLarge.
WholeRead ReadWhole(int fd, std::size_t limit, int stopFd, std::string& text);

}  // namespace quill::cli
