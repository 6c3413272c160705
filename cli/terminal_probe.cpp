/*
 * Answers the fleet view's questions with TIOCGWINSZ and fstat. A failed ioctl or a zero size
 * falls back to 24 rows and 80 columns, and a pipe or socket on the given stream counts as
 * possibly sharing the terminal.
 */
#include "cli/terminal_probe.h"

#include <sys/ioctl.h>
#include <sys/stat.h>

namespace quill::cli {

int TerminalRows(std::FILE* terminal) {
    winsize size{};
    if (::ioctl(::fileno(terminal), TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
        return size.ws_row;
    }
    return 24;
}

std::size_t TerminalColumns(std::FILE* terminal) {
    winsize size{};
    if (::ioctl(::fileno(terminal), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

bool OutcomesMayShareTheTerminal(std::FILE* out) {
    struct stat st {};
    return ::fstat(::fileno(out), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace quill::cli
