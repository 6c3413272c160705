// Ties a helper process' life to the program that starts it.
#pragma once

#include <sys/prctl.h>
#include <unistd.h>

#include <QProcess>
#include <csignal>

namespace quill::testing {

// Makes the process that `process` starts next receive SIGTERM when the thread starting it ends
// (this program exits, crashes or is killed), so a simulator started by a test or a tool never
// stays behind without its parent. Call before start(); the thread that calls start() must live
// as long as the child is needed (the main thread does).
inline void EndWithParent(QProcess& process) {
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(127);  // the parent ended before the line above took effect
        }
    });
}

}  // namespace quill::testing
