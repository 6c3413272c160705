/*
 * Reads a descriptor to its end into the caller's string. A pipe with nothing ready is waited on
 * rather than spun on, and the read ends on a stop, on a failure, or on passing the limit.
 */
#include "cli/whole_file.h"

#include <unistd.h>

#include <cerrno>

#include "link/channel.h"
#include "link/wait.h"

namespace quill::cli {

WholeRead ReadWhole(int fd, std::size_t limit, int stopFd, std::string& text) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // A pipe whose writer has more to say: wait for it, or for a stop.
            const Ready ready = WaitReady(fd, WaitFor::Readable, TimePoint::max(), stopFd);
            if (ready.stopped()) {
                return {WholeRead::End::Stopped, 0};
            }
            continue;
        }
        if (n < 0) {
            return {WholeRead::End::Failed, errno};
        }
        if (n == 0) {
            // End of input with no error gives the default result, Complete.
            return {};
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // The check comes after the append, so the text of a TooLarge read holds up to one
        // 16384-byte buffer beyond the limit.
        if (text.size() > limit) {
            return {WholeRead::End::TooLarge, 0};
        }
    }
}

}  // namespace quill::cli
