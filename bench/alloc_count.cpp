// libquillmere-alloc-count.so: counts heap allocations of a process, split at the block phase of an
// XMODEM transfer. Load it with LD_PRELOAD. The phase is found on the wire, not in the code: it
// begins with the first write of a whole block (1029 bytes starting with STX, or 132 bytes starting
// with SOH) and ends with the write of the single byte EOT. Every malloc, calloc, realloc,
// posix_memalign, aligned_alloc, memalign and valloc is counted (operator new ends in malloc).
//
// At exit it writes one line to the file named by QUILLMERE_ALLOC_REPORT (else standard error):
//   allocations: before=N during=N after=N blocks=N hwm_kb=N
// "during" counts the calls between the first block write and the EOT write; hwm_kb is the peak
// resident memory of the process (VmHWM) as it exits, so it covers the whole run.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<int> phase{0};  // 0 before the first block, 1 during the blocks, 2 after the EOT
std::atomic<long> counts[3];
std::atomic<long> blocks{0};

void Count() {
    counts[phase.load(std::memory_order_relaxed)].fetch_add(1, std::memory_order_relaxed);
}

void Watch(const void* bytes, std::size_t count) {
    if (count == 0 || bytes == nullptr) {
        return;
    }
    const auto first = *static_cast<const std::uint8_t*>(bytes);
    if ((count == 1029 && first == 0x02) || (count == 132 && first == 0x01)) {
        blocks.fetch_add(1, std::memory_order_relaxed);
        int expected = 0;
        phase.compare_exchange_strong(expected, 1);
    } else if (count == 1 && first == 0x04) {
        int expected = 1;
        phase.compare_exchange_strong(expected, 2);
    }
}

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Reporter {
    ~Reporter() {
        long hwm = -1;
        if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[128];
            while (std::fgets(line, sizeof line, status) != nullptr) {
                if (std::sscanf(line, "VmHWM: %ld", &hwm) == 1) {
                    break;
                }
            }
            std::fclose(status);
        }
        char text[192];
        const int n =
            std::snprintf(text, sizeof text,
                          "allocations: before=%ld during=%ld after=%ld blocks=%ld hwm_kb=%ld\n",
                          counts[0].load(), counts[1].load(), counts[2].load(), blocks.load(), hwm);
        const char* path = std::getenv("QUILLMERE_ALLOC_REPORT");
        int fd = 2;
        if (path != nullptr) {
            fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        if (fd >= 0 && n > 0) {
            ssize_t ignored = ::syscall(SYS_write, fd, text, static_cast<std::size_t>(n));
            (void)ignored;
        }
        if (fd > 2) {
            close(fd);
        }
    }
} reporter;

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    Count();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    Count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    Count();
    return __libc_realloc(p, size);
}
void free(void* p) {
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
void* valloc(std::size_t size) {
    Count();
    return __libc_valloc(size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    Count();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return 12;  // ENOMEM
    }
    *out = p;
    return 0;
}

ssize_t write(int fd, const void* bytes, std::size_t count) {
    static auto next = Next<ssize_t (*)(int, const void*, std::size_t)>("write");
    Watch(bytes, count);
    return next(fd, bytes, count);
}

ssize_t send(int fd, const void* bytes, std::size_t count, int flags) {
    static auto next = Next<ssize_t (*)(int, const void*, std::size_t, int)>("send");
    Watch(bytes, count);
    return next(fd, bytes, count, flags);
}

}  // extern "C"
