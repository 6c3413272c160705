// --pause-after-wave: the question between two waves, asked on the controlling terminal.
//
// The terminal is /dev/tty, not standard input (which may carry --password-file -) nor standard
// error (which may be a log file). A process without a controlling terminal, or one that is not
// in the terminal's foreground (started with '&', where a read would stop it), has no one to ask.
#pragma once

#include <string>

namespace quill::cli {

enum class PauseAnswer {
    GoOn,         // "y" or "yes"
    Stop,         // "n", "no", an empty answer, end of input (Ctrl-D), or no clear answer
    NoTerminal,   // nobody to ask
    Interrupted,  // SIGINT, SIGTERM or SIGHUP while asking (Ctrl-C at the prompt)
};

// Writes `summary` (unless standard error is a terminal, which has shown it) and `question`
// (followed by " [y/N] ") to the terminal and reads the answer,
// until a line, the end of input or a stop (StopWakeFd). An answer that is neither yes nor no is
// asked for again, at most kPauseAsks times in all.
inline constexpr int kPauseAsks = 5;
PauseAnswer AskOnTerminal(const std::string& summary, const std::string& question);

}  // namespace quill::cli
