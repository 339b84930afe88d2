// Stand-in for the Kestrix web service: `kestrix-web -p PORT` answers every HTTP request on PORT
// with a short text naming itself, until it is sent SIGTERM or SIGINT. A file standin.conf beside
// the executable makes a broken release of it, for the tests: "exit-after SECONDS" ends it that
// long after it listens, "status CODE" answers every request with that status, "ignore-sigterm"
// keeps it running through SIGTERM, and "write-every MS" has it write a line to its standard
// output every MS milliseconds and end at the first write that fails, as a service that panics on
// a failed print does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr, "usage: kestrix-web -p PORT\n");
    return 2;
}

struct Behaviour {
    unsigned exit_after = 0;  // seconds; 0: never
    int status = 200;
    bool ignore_sigterm = false;
    int write_every_ms = 0;  // 0: never
};

Behaviour behaviour_beside_executable() {
    Behaviour behaviour;
    char exe[4096];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return behaviour;
    std::string path(exe, static_cast<std::size_t>(length));
    std::ifstream conf(path.substr(0, path.rfind('/') + 1) + "standin.conf");
    std::string key;
    while (conf >> key) {
        if (key == "exit-after") conf >> behaviour.exit_after;
        if (key == "status") conf >> behaviour.status;
        if (key == "ignore-sigterm") behaviour.ignore_sigterm = true;
        if (key == "write-every") conf >> behaviour.write_every_ms;
    }
    return behaviour;
}

void answer(int client, int status, const std::string& body) {
    // Read the request head (or whatever arrives first); the answer does not depend on it.
    char request[4096];
    ssize_t ignored = recv(client, request, sizeof request, 0);
    (void)ignored;
    std::string response = std::string("HTTP/1.1 ") + std::to_string(status) +
                           (status == 200 ? " OK" : " Failing") +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < response.size()) {
        ssize_t n = send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "-p") != 0) return usage();
    char* end = nullptr;
    long port = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || port < 0 || port > 65535) return usage();

    int server = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0, on = 1;
    setsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // IPv4 and IPv6 alike
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(server, 64) != 0) {
        std::fprintf(stderr, "kestrix-web: cannot listen on port %ld: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    unsigned actual = ntohs(address.sin6_port);
    std::printf("kestrix-web: listening on port %u\n", actual);
    std::fflush(stdout);
    Behaviour behaviour = behaviour_beside_executable();
    if (behaviour.exit_after > 0) {
        signal(SIGALRM, [](int) { _exit(3); });
        alarm(behaviour.exit_after);
    }
    if (behaviour.ignore_sigterm) signal(SIGTERM, SIG_IGN);

    std::string body =
        "kestrix-web " + std::string(argv[0]) + " on port " + std::to_string(actual) + "\n";
    unsigned line = 0;
    while (true) {
        if (behaviour.write_every_ms > 0) {
            pollfd waiting{server, POLLIN, 0};
            int ready = poll(&waiting, 1, behaviour.write_every_ms);
            if (ready == 0) {
                std::string text = "kestrix-web: line " + std::to_string(++line) + "\n";
                if (write(STDOUT_FILENO, text.data(), text.size()) < 0) return 1;
                continue;
            }
            if (ready < 0) continue;
        }
        int client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return 1;
        }
        answer(client, behaviour.status, body);
        close(client);
    }
}
