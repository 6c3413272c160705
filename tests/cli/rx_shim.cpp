// A stand-in reader for interoperability tests: it answers the upgrade request itself and hands
// the XMODEM part to a receiver program someone else wrote (lrzsz's rx).
//
//   rx_shim RECEIVER [ARGS...]
//
// Listens on 127.0.0.1 port 0 and prints "listening on 127.0.0.1:PORT". Accepts one connection
// (within 20 s), reads the 27-byte request frame (within 5 s), answers 5 bytes accepting it, then
// runs RECEIVER with the socket as its standard input and output. Exits with the receiver's
// status; 90 when no connection or no whole frame came, 91 on a setup failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr int kNoClient = 90;
constexpr int kSetupFailed = 91;

bool ReadExactly(int fd, std::uint8_t* buffer, int count, int limitMs) {
    int got = 0;
    while (got < count) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, limitMs) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd, buffer + got, static_cast<size_t>(count - got), 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<int>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: rx_shim RECEIVER [ARGS...]\n");
        return kSetupFailed;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        std::perror("rx_shim: listen");
        return kSetupFailed;
    }
    std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    pollfd pfd{listener, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) <= 0) {
        return kNoClient;
    }
    const int sock = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    std::uint8_t frame[27];
    if (sock < 0 || !ReadExactly(sock, frame, sizeof frame, 5000)) {
        return kNoClient;
    }
    const std::uint8_t accept[5] = {0x0A, 0xFF, 0x03, 0x00, 0xF4};
    if (::send(sock, accept, sizeof accept, MSG_NOSIGNAL) != sizeof accept) {
        return kSetupFailed;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        return kSetupFailed;
    }
    if (pid == 0) {
        ::dup2(sock, STDIN_FILENO);
        ::dup2(sock, STDOUT_FILENO);
        ::close(sock);
        ::execv(argv[1], argv + 1);
        ::_exit(127);
    }
    ::close(sock);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
