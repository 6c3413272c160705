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
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <thread>

#include "link/serial_port.h"
#include "upgrade/request_frame.h"

namespace {

// The tool's baud index of `rate`, or -1 when the tool offers no such rate.
int BaudIndexOf(long rate) {
    for (int i = 0; i < quill::kSerialBaudRateCount; ++i) {
        if (quill::kSerialBaudRates[i] == rate) {
            return i;
        }
    }
    return -1;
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
    if (line == nullptr || BaudIndexOf(rate) < 0 || imageBytes < 0 || command < 0) {
        std::fprintf(stderr,
                     "usage: quillmere-bench-shim --line DEVICE --baud RATE --image-bytes N -- "
                     "COMMAND [ARG]...\n");
        return 2;
    }

    // The tool's own open: exclusive, raw 8N1 at the rate, no flow control, DTR and RTS raised,
    // both queues discarded.
    quill::SerialHandle port;
    int error = 0;
    if (quill::OpenSerialPort(port, line, BaudIndexOf(rate), &error) == 0) {
        errno = error;
        return Fail("open");
    }
    const int fd = port.fd.get();
    // sx reads in blocking mode and expects each read to wait for at least one byte.
    termios attributes{};
    if (tcgetattr(fd, &attributes) != 0) {
        return Fail("tcgetattr");
    }
    attributes.c_cc[VMIN] = 1;
    attributes.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &attributes) != 0) {
        return Fail("tcsetattr");
    }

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
    port.fd.reset();  // the copies on standard input and output keep the line and its lock
    execvp(argv[command], argv + command);
    return Fail("exec");
}
