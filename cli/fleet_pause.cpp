/*
 * Asks the operator a yes-or-no question on the controlling terminal. AskOnTerminal opens
 * /dev/tty, prompts at most kPauseAsks times, and maps each answer to a PauseAnswer. ReadLine
 * takes one byte at a time and also polls the stop wake descriptor, so a stop ends the wait. Lower
 * normalises the answer, and WriteAll writes around partial writes and EINTR.
 */
#include "cli/fleet_pause.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "cli/interrupt.h"
#include "link/unique_fd.h"

namespace quill::cli {
namespace {

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A failed or zero-length write drops the rest of the text without reporting it.
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string Lower(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Blanks are removed anywhere in the line, not just at its ends, so " Y e s " becomes
        // "yes".
        if (c != ' ' && c != '\t' && c != '\r') {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

enum class Line { Read, End, Interrupted };

// One line from the terminal into *line (without its end).
Line ReadLine(int fd, std::string* line) {
    line->clear();
    for (;;) {
        if (InterruptRequested()) {
            return Line::Interrupted;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {StopWakeFd(false), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;  // a signal: the flag says whether it was a stop
        }
        // A poll error counts as an interrupt. A readable stop descriptor without a pending
        // interrupt counts as end of input.
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) {
            return InterruptRequested() || ready < 0 ? Line::Interrupted : Line::End;
        }
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            // End of input after some typed characters still returns them as a line.
            return line->empty() ? Line::End : Line::Read;
        }
        if (c == '\n') {
            return Line::Read;
        }
        // Characters past 256 are dropped, but reading goes on until the newline.
        if (line->size() < 256) {
            *line += c;
        }
    }
}

}  // namespace

PauseAnswer AskOnTerminal(const std::string& summary, const std::string& question) {
    const UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty || ::tcgetpgrp(tty.get()) != ::getpgrp()) {
        return PauseAnswer::NoTerminal;
    }
    // Standard error on a terminal has shown the summary already, most likely on this one.
    if (::isatty(STDERR_FILENO) == 0) {
        WriteAll(tty.get(), summary + "\n");
    }
    for (int ask = 0; ask < kPauseAsks; ++ask) {
        WriteAll(tty.get(), question + " [y/N] ");
        std::string line;
        switch (ReadLine(tty.get(), &line)) {
            case Line::Interrupted:
                WriteAll(tty.get(), "\n");
                return PauseAnswer::Interrupted;
            case Line::End:
                WriteAll(tty.get(), "\n");
                return PauseAnswer::Stop;
            case Line::Read:
                break;
        }
        const std::string answer = Lower(line);
        if (answer == "y" || answer == "yes") {
            return PauseAnswer::GoOn;
        }
        // Enter alone means no, the default shown by [y/N].
        if (answer.empty() || answer == "n" || answer == "no") {
            return PauseAnswer::Stop;
        }
        WriteAll(tty.get(), "please answer yes or no\n");
    }
    // Five unclear answers in a row end in Stop.
    return PauseAnswer::Stop;
}

}  // namespace quill::cli
