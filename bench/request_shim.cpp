// quillmere-bench-shim: puts another XMODEM sender (lrzsz's sx) on the same footing as the tool.
// It opens a serial line the way the tool does (exclusive, raw 8N1 at the given rate, no flow
// control, DTR and RTS raised, input discarded), keeps the same 200 ms pause, sends the 27-byte
// upgrade request for an image of the given length, reads the 5-byte reply and, when the reader
// accepted, runs the given command with the line as its standard input and output.
//
//   quillmere-bench-shim --line DEVICE --baud RATE --image-bytes N -- COMMAND [ARG]...
//
// Exit status: that of COMMAND once it ran; 1 when the line cannot be opened, the reply is not
// 5 bytes within 2 s or the reader refused; 2 for a bad command line. Credentials are the
// built-in defaults.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "upgrade/request_frame.h"

namespace {

speed_t SpeedOf(long rate) {
    switch (rate) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

int Fail(const char* what) {
    std::fprintf(stderr, "quillmere-bench-shim: %s: %s\n", what, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* line = nullptr;
    long rate = 0;
    long imageBytes = -1;
    int command = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--line" && i + 1 < argc) {
            line = argv[++i];
        } else if (arg == "--baud" && i + 1 < argc) {
            rate = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--image-bytes" && i + 1 < argc) {
            imageBytes = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--" && i + 1 < argc) {
            command = i + 1;
            break;
        } else {
            break;
        }
    }
    if (line == nullptr || SpeedOf(rate) == B0 || imageBytes < 0 || command < 0) {
        std::fprintf(stderr,
                     "usage: quillmere-bench-shim --line DEVICE --baud RATE --image-bytes N -- "
                     "COMMAND [ARG]...\n");
        return 2;
    }

    const int fd = open(line, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return Fail("open");
    }
    if (ioctl(fd, TIOCEXCL) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return Fail("exclusive use");
    }
    termios attributes{};
    if (tcgetattr(fd, &attributes) != 0) {
        return Fail("tcgetattr");
    }
    cfmakeraw(&attributes);
    attributes.c_cflag |= CLOCAL | CREAD;
    attributes.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    attributes.c_cc[VMIN] = 1;
    attributes.c_cc[VTIME] = 0;
    cfsetispeed(&attributes, SpeedOf(rate));
    cfsetospeed(&attributes, SpeedOf(rate));
    if (tcsetattr(fd, TCSANOW, &attributes) != 0) {
        return Fail("tcsetattr");
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &lines);  // a pty has no modem lines; that is not an error here
    tcflush(fd, TCIFLUSH);

    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::uint8_t frame[quill::kRequestFrameLength];
    quill::BuildRequestFrame(frame,
                             quill::AssembleRequestData(quill::UpgradeCredentials{},
                                                        static_cast<std::uint32_t>(imageBytes)));
    if (write(fd, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) {
        return Fail("write request");
    }
    std::uint8_t reply[quill::kReplyLength];
    int got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got < quill::kReplyLength) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            break;
        }
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        const ssize_t n =
            read(fd, reply + got, static_cast<std::size_t>(quill::kReplyLength - got));
        if (n > 0) {
            got += static_cast<int>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return Fail("read reply");
        }
    }
    if (!quill::ReplyAccepted(reply, got)) {
        std::fprintf(stderr, "quillmere-bench-shim: reply not accepted (%d bytes)\n", got);
        return 1;
    }

    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (dup2(fd, STDIN_FILENO) < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        return Fail("dup2");
    }
    close(fd);
    execvp(argv[command], argv + command);
    return Fail("exec");
}
