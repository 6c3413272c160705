#include "sim/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace sim {
namespace {

std::mutex g_outputLock;

}  // namespace

void PrintLine(const std::string& line) {
    const std::lock_guard<std::mutex> hold(g_outputLock);
    ::flockfile(stdout);  // a session's own notes (eot-hold) take the stream's lock
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    ::funlockfile(stdout);
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "quillmere-reader-sim: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

}  // namespace sim
