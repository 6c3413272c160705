// Preloaded into quillmere-cli to stand for a firmware file on a slow network file system: every
// read() of the file named by QUILLMERE_SLOW_FILE takes 400 ms, and the first one prints
// "slow read" on standard error so that a test knows the read is under way. A network file
// system cannot be mounted here; everything else the tool does stays real.
#include <dlfcn.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shim_file.h"

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);

std::atomic<bool> announced{false};

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    static const auto real = reinterpret_cast<ReadFunction>(::dlsym(RTLD_NEXT, "read"));
    if (quill::testing::IsNamedFile(fd, "QUILLMERE_SLOW_FILE")) {
        if (!announced.exchange(true)) {
            static constexpr char kLine[] = "slow read\n";
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
        }
        timespec pause{0, 400 * 1000 * 1000};
        while (::nanosleep(&pause, &pause) != 0) {
        }
    }
    return real(fd, buffer, count);
}
