// Preloaded into quillmere-cli to stand for a journal on a slow disk: every fsync() or
// fdatasync() of the file named by QUILLMERE_SLOW_SYNC_FILE takes QUILLMERE_SLOW_SYNC_MS
// milliseconds (1000 when unset), and each one prints "slow sync N" on standard error as it
// begins, so that a test knows how far the syncs are. As on a disk, a signal does not cut the
// sync short (the handler runs and the sync goes on). Everything else the tool does stays real.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "shim_file.h"

namespace {

using SyncFunction = int (*)(int);

std::atomic<int> syncs{0};

void SlowSync(int fd) {
    if (!quill::testing::IsNamedFile(fd, "QUILLMERE_SLOW_SYNC_FILE")) {
        return;
    }
    char line[32];
    const int length = std::snprintf(line, sizeof line, "slow sync %d\n", syncs.fetch_add(1) + 1);
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line, static_cast<size_t>(length));
    const char* ms = std::getenv("QUILLMERE_SLOW_SYNC_MS");
    const long total = ms != nullptr ? std::atol(ms) : 1000;
    timespec pause{total / 1000, (total % 1000) * 1000 * 1000};
    while (::nanosleep(&pause, &pause) != 0) {
    }
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<SyncFunction>(::dlsym(RTLD_NEXT, "fsync"));
    SlowSync(fd);
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = reinterpret_cast<SyncFunction>(::dlsym(RTLD_NEXT, "fdatasync"));
    SlowSync(fd);
    return real(fd);
}
