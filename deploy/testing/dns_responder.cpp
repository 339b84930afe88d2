/*
 * Answers DNS queries over UDP from a fixed table of names and IPv4 addresses. The constructor
 * binds the socket and starts a thread running serve, which waits on the socket and a pipe, parses
 * a datagram with first_question and builds the answer with reply. The destructor writes to the
 * pipe and joins the thread before closing the descriptors that thread uses. In silent mode
 * queries are counted but get no answer.
 */
#include "dns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string_view>

namespace {

constexpr std::uint16_t type_a = 1, class_in = 1;
constexpr std::uint8_t no_such_name = 3;

// wire points into the received datagram, so a Question is usable only until that buffer is filled
// again.
struct Question {
    std::string name;       // lower case, labels joined by "."
    std::string_view wire;  // the question as it came: name, type, class
    std::uint16_t type = 0;
};

// DNS numbers are big-endian. The casts keep bytes above 0x7F from being sign-extended, and the
// caller must ensure that at + 1 lies inside data.
std::uint16_t read16(std::string_view data, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) << 8 |
                                      static_cast<unsigned char>(data[at + 1]));
}

void append16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

// The first question of a query with one; none for anything else.
std::optional<Question> first_question(std::string_view query) {
    // The header takes 12 bytes; the top bit of byte 2 marks a response, and bytes 4 and 5 hold
    // the question count.
    if (query.size() < 12 || (query[2] & 0x80) != 0 || read16(query, 4) != 1) return std::nullopt;
    Question question;
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0) {
        std::size_t length = static_cast<unsigned char>(query[at]);
        // The limit of 63 also refuses compression pointers, which start at 0xC0. The second test
        // keeps the byte after the label, the next length, inside the query.
        if (length > 63 || at + 1 + length >= query.size()) return std::nullopt;
        if (!question.name.empty()) question.name += '.';
        for (char c : query.substr(at + 1, length))
            question.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        at += 1 + length;
    }
    // at stands on the closing zero byte, and two bytes each of type and class must follow. For
    // the name "ab" it is 15, which makes wire 15 + 5 - 12 = 8 bytes long.
    if (at + 5 > query.size()) return std::nullopt;
    question.type = read16(query, at + 1);
    question.wire = query.substr(12, at + 5 - 12);
    return question;
}

// The reply: the query's ID and recursion wish, its question, and the address when there is one.
std::string reply(std::string_view query, const Question& question, std::uint8_t code,
                  const std::optional<in_addr>& address) {
    std::string out(query.substr(0, 2));
    out += static_cast<char>(0x80 | (query[2] & 0x01));  // a response; RD as asked
    out += static_cast<char>(0x80 | code);               // recursion available
    append16(out, 1);
    append16(out, address ? 1 : 0);
    // No authority or additional records follow, even when the query carried some; wire ends with
    // the question.
    append16(out, 0);
    append16(out, 0);
    out += question.wire;
    if (address) {
        append16(out, 0xC00C);  // the name: the question's, at offset 12
        append16(out, type_a);
        append16(out, class_in);
        // The TTL is a 32-bit field, written as a zero upper half and the lower half below.
        append16(out, 0);
        append16(out, 60);  // TTL
        append16(out, 4);
        // s_addr is already in network byte order, so its bytes are copied as they lie in memory.
        out.append(reinterpret_cast<const char*>(&address->s_addr), 4);
    }
    return out;
}

}  // namespace

DnsResponder::DnsResponder(const std::string& address, std::uint16_t port,
                           std::map<std::string, std::string> ipv4, bool silent)
    : ipv4_(std::move(ipv4)), silent_(silent) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    socklen_t length = sizeof local;
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0 || inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        // A destructor does not run for a constructor that throws, so the socket is closed here.
        // pipe2 is the last condition, so no pipe is open at this point.
        if (socket_ >= 0) close(socket_);
        throw std::runtime_error("cannot listen for DNS on " + address + " port " +
                                 std::to_string(port));
    }
    // When port is 0 the system picks one, and getsockname has put it into local.
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
    char stop = 1;
    ssize_t ignored = write(wake_[1], &stop, 1);
    (void)ignored;
    thread_.join();
    close(socket_);
    close(wake_[0]);
    close(wake_[1]);
}

void DnsResponder::serve() {
    char buffer[1500];
    while (true) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // A signal can interrupt the wait, which is then simply repeated.
        if (poll(fds, 2, -1) < 0) continue;
        // Tested before the socket, so waiting queries cannot delay the stop.
        if (fds[1].revents != 0) return;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        ssize_t n = recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer),
                             &length);
        if (n <= 0) continue;
        // Counted before parsing, so malformed datagrams are included.
        ++queries_;
        std::string_view query(buffer, static_cast<std::size_t>(n));
        std::optional<Question> question = first_question(query);
        if (silent_ || !question) continue;
        auto known = ipv4_.find(question->name);
        std::optional<in_addr> address;
        // A known name asked for another type gets code 0 and no address, which says that the name
        // exists without such a record; an unknown name gets code 3.
        if (known != ipv4_.end() && question->type == type_a) {
            address.emplace();
            inet_pton(AF_INET, known->second.c_str(), &*address);
        }
        std::string answer =
            reply(query, *question, known == ipv4_.end() ? no_such_name : 0, address);
        sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
               length);
    }
}
