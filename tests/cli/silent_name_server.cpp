// A name server that never answers, in a network and mount namespace of its own (run as root):
// the namespace's loopback is brought up, FOLDER/resolv.conf ("nameserver 127.0.0.1", one try
// of 30 s) is mounted over /etc/resolv.conf, and UDP port 53 on 127.0.0.1 takes every query and
// answers none. Programs started with `nsenter --target PID --mount --net` look names up there
// and reach nothing but this namespace's 127.0.0.1.
//
//   silent_name_server FOLDER
//
// Prints "ready PID" once all is set up, then "query N" for each query read; ends at SIGTERM.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "silent_name_server: %s: %s\n", what, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: silent_name_server FOLDER\n");
        return 2;
    }
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return Fail("unshare");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Fail("making the mounts private");
    }
    const std::string conf = std::string(argv[1]) + "/resolv.conf";
    std::FILE* file = std::fopen(conf.c_str(), "w");
    if (file == nullptr) {
        return Fail("writing resolv.conf");
    }
    std::fputs("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", file);
    std::fclose(file);
    // Without this mount nothing may run: the machine's own name server is no test's to ask.
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        return Fail("mounting resolv.conf");
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &lo) != 0) {
        return Fail("reading lo");
    }
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(control, SIOCSIFFLAGS, &lo) != 0) {
        return Fail("bringing lo up");
    }
    ::close(control);
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 ||
        ::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Fail("binding 127.0.0.1:53");
    }
    std::printf("ready %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    char query[4096];
    for (long count = 1;; ++count) {
        if (::recv(server, query, sizeof query, 0) < 0 && errno != EINTR) {
            return Fail("reading a query");
        }
        std::printf("query %ld\n", count);
        std::fflush(stdout);
    }
}
