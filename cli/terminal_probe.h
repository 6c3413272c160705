// What the fleet's view asks of the terminal and of standard output.
#pragma once

#include <cstddef>
#include <cstdio>

namespace quill::cli {

// The terminal's rows and columns now (24 and 80 when it does not say): asked at every redraw,
// so a resize (SIGWINCH) takes effect at the next one.
int TerminalRows(std::FILE* terminal);
std::size_t TerminalColumns(std::FILE* terminal);

// True when the fleet's live view must not be drawn on standard error although it is a
// terminal: standard output is a pipe or a socket (`| tee log`, `| grep`), so the outcome lines
// may reach the same terminal through another stream, where the view and they would overwrite
// each other.
bool OutcomesMayShareTheTerminal(std::FILE* out);

}  // namespace quill::cli
