#include "sim/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "sim/fd.h"
#include "sim/line.h"
#include "sim/report.h"
#include "sim/serving.h"
#include "sim/session.h"
#include "sim/slave_watch.h"
#include "sim/stop.h"
#include "sim/wire.h"

namespace sim {
namespace {

// Reads and drops whatever the master holds now.
void DiscardPending(int master) {
    std::uint8_t scrap[1024];
    while (read(master, scrap, sizeof scrap) > 0) {
    }
}

// The pty reader: one line, one session after the other.
class PtyServer {
  public:
    explicit PtyServer(const Options& options) : options_(options) {
        result_.image.reserve(kMaxImage + 1024);
    }

    bool LastSession(long served) const {
        return options_.sessions != 0 && served >= options_.sessions;
    }

    int ServePty() {
        int master = -1;
        int slave = -1;
        char name[PATH_MAX] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            return Fail("openpty");
        }
        Fd masterFd(master);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        termios attributes{};
        tcgetattr(slave, &attributes);
        cfmakeraw(&attributes);
        attributes.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&attributes, B115200);
        cfsetospeed(&attributes, B115200);
        tcsetattr(slave, TCSANOW, &attributes);
        // With no slave open the master reports a hang-up; that state marks "no tool attached".
        close(slave);
        slavePath_ = name;

        struct stat existing {};
        const std::string& link = options_.ptyLink;
        if (lstat(link.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
            std::fprintf(stderr, "quillmere-reader-sim: %s exists and is not a symbolic link\n",
                         link.c_str());
            return 2;
        }
        const std::string temp = link + ".tmp." + std::to_string(getpid());
        unlink(temp.c_str());
        if (symlink(name, temp.c_str()) != 0 || rename(temp.c_str(), link.c_str()) != 0) {
            unlink(temp.c_str());
            return Fail("cannot make the link " + link);
        }
        linkMade_ = true;
        if (!watch_.Start(name)) {
            return Fail("cannot watch " + slavePath_);
        }
        PrintLine("serial line at " + link);

        long served = 0;
        while (MoreSessions(options_, served)) {
            if (!WaitForTool(master)) {
                break;
            }
            const long closesBefore = watch_.Closes();
            Line line(master, true, options_.baud, options_.answerDelayMs, &g_stop);
            result_ = SessionResult{};
            result_.image.reserve(kMaxImage + 1024);
            RunSession(line, options_, result_);
            ++served;
            allComplete_ =
                FinishSession(options_, options_.saveFile, result_, served, {}) && allComplete_;
            // Whatever the tool still sends belongs to this session; the next one begins with
            // the next open of the slave. After the last session, wait only a little, so the
            // tool can read the last answer before the pty goes away.
            const auto limit = LastSession(served) ? Ms{2000} : Ms{24 * 3600 * 1000};
            DrainPty(master, closesBefore, Clock::now() + limit);
        }
        return allComplete_ ? 0 : 1;
    }

    ~PtyServer() {
        if (linkMade_) {
            char target[PATH_MAX] = {};
            const ssize_t length = readlink(options_.ptyLink.c_str(), target, sizeof target - 1);
            if (length > 0 && slavePath_ == std::string(target, static_cast<std::size_t>(length))) {
                unlink(options_.ptyLink.c_str());
            }
        }
    }

  private:
    // Drops input until the tool of the session that ended closes the slave (a hang-up or a
    // close event), `deadline` passes or a signal arrives; then drops what it left behind, so
    // the next session begins with the next tool's first byte.
    void DrainPty(int master, long closesBefore, Clock::time_point deadline) {
        while (g_stop == 0 && Clock::now() < deadline) {
            if (watch_.Closes() > closesBefore) {
                break;
            }
            pollfd watch[2] = {{master, POLLIN, 0}, {watch_.fd(), POLLIN, 0}};
            if (poll(watch, 2, 50) <= 0) {
                continue;
            }
            if ((watch[0].revents & POLLIN) != 0) {
                DiscardPending(master);
            } else if ((watch[0].revents & POLLHUP) != 0) {
                break;
            }
        }
        DiscardPending(master);
    }

    // Waits until the tool has the slave open and has sent something. While no slave is open
    // the master only reports a hang-up, so that state is polled in slices.
    static bool WaitForTool(int master) {
        while (g_stop == 0) {
            pollfd watch{master, POLLIN, 0};
            const int ready = poll(&watch, 1, 100);
            if (ready > 0 && (watch.revents & POLLIN) != 0) {
                return true;
            }
            if (ready > 0) {
                std::this_thread::sleep_for(Ms{20});
            }
        }
        return false;
    }

    const Options& options_;
    SessionResult result_;
    bool allComplete_ = true;
    bool linkMade_ = false;
    SlaveWatch watch_;
    std::string slavePath_;
};

}  // namespace

int ServePty(const Options& options) {
    PtyServer server(options);
    return server.ServePty();
}

}  // namespace sim
