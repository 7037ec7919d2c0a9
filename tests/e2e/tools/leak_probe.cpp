// leak_probe: sends one packet's worth of traffic per probe, as a program
// that leaks would, for the leak matrix. Whether anything arrived is counted
// where it would arrive (the matrix reads counters there); what this program
// prints is only for the reader of a failed test.
//
//   leak_probe <device|-> <kind> <address> <port> [<kind> <address> <port> ...]
//
// With a device, every socket is bound to it (SO_BINDTODEVICE), so the
// traffic leaves by that interface whatever the routes say; "-" leaves the
// routes to decide (into the tunnel, when one is up). Kinds: tcp (a connect),
// udp (one datagram), dns-udp (a DNS query), dns-tcp (a DNS query over TCP).

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kConnectWaitMs = 300;

// A query for "leak.example." type A.
const unsigned char kQuery[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 4,   'l',
                                'e',  'a',  'k',  7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',  0,    0x00, 0x01,
                                0x00, 0x01};

struct Target {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = AF_INET;
};

bool parse(const char *address, int port, Target &t)
{
    auto *v4 = reinterpret_cast<sockaddr_in *>(&t.addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&t.addr);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        t.len = sizeof(*v4);
        t.family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        t.len = sizeof(*v6);
        t.family = AF_INET6;
        return true;
    }
    return false;
}

std::string probe(const std::string &kind, const Target &t, const char *device)
{
    const bool stream = kind == "tcp" || kind == "dns-tcp";
    const int fd = ::socket(t.family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("socket: ") + strerror(errno);
    if (device && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, socklen_t(strlen(device))) != 0) {
        ::close(fd);
        return std::string("bind to device: ") + strerror(errno);
    }
    std::string result;
    if (!stream) {
        const bool dns = kind == "dns-udp";
        const char payload[] = "leak";
        const ssize_t n = dns ? ::sendto(fd, kQuery, sizeof(kQuery), 0, reinterpret_cast<const sockaddr *>(&t.addr), t.len)
                              : ::sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<const sockaddr *>(&t.addr), t.len);
        result = n >= 0 ? "sent" : std::string("refused: ") + strerror(errno);
    } else {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&t.addr), t.len) == 0 || errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kConnectWaitMs) == 1) {
                int err = 0;
                socklen_t len = sizeof(err);
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                result = err == 0 ? "connected" : std::string("ended: ") + strerror(err);
            } else {
                result = "no answer";
            }
        } else {
            result = std::string("refused: ") + strerror(errno);
        }
    }
    ::close(fd);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5 || (argc - 2) % 3 != 0) {
        std::fprintf(stderr, "usage: leak_probe <device|-> <kind> <address> <port> [...]\n");
        return 2;
    }
    const char *device = std::strcmp(argv[1], "-") == 0 ? nullptr : argv[1];
    for (int i = 2; i + 2 < argc; i += 3) {
        Target t;
        if (!parse(argv[i + 1], std::atoi(argv[i + 2]), t)) {
            std::fprintf(stderr, "not an address: %s\n", argv[i + 1]);
            return 2;
        }
        std::printf("%s %s %s: %s\n", argv[i], argv[i + 1], argv[i + 2], probe(argv[i], t, device).c_str());
    }
    return 0;
}
