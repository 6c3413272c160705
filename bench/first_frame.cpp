// quillmere-bench-first-frame: times an X client from exec to its first drawn frame and reads its
// resident memory once it has started.
//
//   quillmere-bench-first-frame [--settle-ms MS] -- PROGRAM [ARG]...
//
// It watches the root window for the program's first top-level window to be mapped, then watches
// that window with XDamage; the first frame is the first moment the window's pixels are not all
// one colour (the server's own background fill is one colour, drawn widgets never are; run the
// server with a plain root, Xvfb -br, so that a window without a background shows no pattern).
// At the first frame it also reads the CPU time the program's threads have used so far (their
// schedstat run times, in nanoseconds): unlike T, it hardly moves with the load of a machine
// shared with other work. MS (default 500) after the first frame it reads VmRSS and VmHWM of the
// program, ends it with SIGTERM and prints one line:
//   first_frame_ms=T rss_kb=R hwm_kb=H cpu_ms=C
// Exit status 0 on success, 1 when no frame came within 30 s or the program could not start.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int IgnoreErrors(Display*, XErrorEvent*) {
    return 0;
}

// True when the window's pixels are not all the same.
bool Drawn(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 ||
        attributes.map_state != IsViewable) {
        return false;
    }
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return false;
    }
    const unsigned long first = XGetPixel(image, 0, 0);
    bool varied = false;
    for (int y = 0; y < image->height && !varied; ++y) {
        for (int x = 0; x < image->width; ++x) {
            if (XGetPixel(image, x, y) != first) {
                varied = true;
                break;
            }
        }
    }
    XDestroyImage(image);
    return varied;
}

long StatusField(pid_t pid, const char* field) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::FILE* status = std::fopen(path, "re");
    if (status == nullptr) {
        return -1;
    }
    long value = -1;
    char line[256];
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

// CPU time used so far by the live threads of `pid`, in milliseconds; -1 when unreadable.
double CpuMs(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* tasks = opendir(path);
    if (tasks == nullptr) {
        return -1;
    }
    unsigned long long total = 0;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') {
            continue;
        }
        char stat[sizeof path + sizeof task->d_name + 16];
        std::snprintf(stat, sizeof stat, "%s/%s/schedstat", path, task->d_name);
        if (std::FILE* file = std::fopen(stat, "re")) {
            unsigned long long ns = 0;
            if (std::fscanf(file, "%llu", &ns) == 1) {
                total += ns;
            }
            std::fclose(file);
        }
    }
    closedir(tasks);
    return static_cast<double>(total) / 1e6;
}

void End(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {  // at most 5 s
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    long settleMs = 500;
    int command = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--settle-ms" && i + 1 < argc) {
            settleMs = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--" && i + 1 < argc) {
            command = i + 1;
            break;
        } else {
            break;
        }
    }
    if (command < 0 || settleMs < 0) {
        std::fprintf(stderr,
                     "usage: quillmere-bench-first-frame [--settle-ms MS] -- PROGRAM [ARG]...\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    int damageEvent = 0;
    int damageError = 0;
    if (display == nullptr || !XDamageQueryExtension(display, &damageEvent, &damageError)) {
        std::fprintf(stderr, "quillmere-bench-first-frame: no X display with XDamage\n");
        return 1;
    }
    XSetErrorHandler(IgnoreErrors);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("quillmere-bench-first-frame: fork");
        return 1;
    }
    if (pid == 0) {
        close(ConnectionNumber(display));
        execvp(argv[command], argv + command);
        std::_Exit(127);
    }

    const auto deadline = start + std::chrono::seconds(30);
    // Every top-level window gets its damage object when it is created, before it can be mapped
    // or drawn, so no drawing is missed and a window need not be looked at before its first
    // damage report. The frame's time is when the report that showed it drawn was taken off the
    // connection: the image fetched to look at it (a larger window is a larger transfer) is the
    // watcher's own work, not the program's.
    struct Watched {
        Window window;
        Damage damage;
    };
    Watched watched[64];
    int watchedCount = 0;
    auto damageOf = [&](Window w) -> Damage {
        for (int i = 0; i < watchedCount; ++i) {
            if (watched[i].window == w) {
                return watched[i].damage;
            }
        }
        return 0;
    };
    Window window = 0;
    double frameMs = -1;
    double cpuMs = -1;
    while (frameMs < 0 && Clock::now() < deadline) {
        if (XPending(display) == 0) {
            pollfd watch{ConnectionNumber(display), POLLIN, 0};
            poll(&watch, 1, 50);
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                std::fprintf(stderr,
                             "quillmere-bench-first-frame: the program ended before a frame\n");
                return 1;
            }
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        const auto seen = Clock::now();
        bool check = false;
        if (event.type == CreateNotify && event.xcreatewindow.parent == root &&
            !event.xcreatewindow.override_redirect && watchedCount < 64) {
            const Window created = event.xcreatewindow.window;
            watched[watchedCount++] = {created,
                                       XDamageCreate(display, created, XDamageReportNonEmpty)};
        } else if (event.type == MapNotify && window == 0 && event.xmap.event == root &&
                   !event.xmap.override_redirect) {
            window = event.xmap.window;
            if (damageOf(window) == 0 && watchedCount < 64) {
                // Created before the watcher looked (or too many windows): it may have drawn
                // before its damage object existed.
                watched[watchedCount++] = {window,
                                           XDamageCreate(display, window, XDamageReportNonEmpty)};
                check = true;
            }
        } else if (event.type == damageEvent + XDamageNotify) {
            const auto& report = reinterpret_cast<const XDamageNotifyEvent&>(event);
            XDamageSubtract(display, report.damage, None, None);
            check = window != 0 && report.drawable == window;
        }
        if (check && Drawn(display, window)) {
            cpuMs = CpuMs(pid);
            frameMs = std::chrono::duration<double, std::milli>(seen - start).count();
        }
    }
    if (frameMs < 0) {
        std::fprintf(stderr, "quillmere-bench-first-frame: no frame within 30 s\n");
        End(pid);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    const long rss = StatusField(pid, "VmRSS");
    const long hwm = StatusField(pid, "VmHWM");
    End(pid);
    std::printf("first_frame_ms=%.1f rss_kb=%ld hwm_kb=%ld cpu_ms=%.1f\n", frameMs, rss, hwm,
                cpuMs);
    XCloseDisplay(display);
    return 0;
}
