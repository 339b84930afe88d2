// The dialogue's port rule and free-port check.
#include "dialogue/dialogue.h"

#include "held_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(PortAnswer, OptionalPlusAsciiDigitsAtMost65535) {
    struct Case {
        // A std::string rather than a C string, so the last case can carry a NUL byte after its
        // digits.
        std::string text;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"8080", 8080},
        {"+8080", 8080},
        {"08080", 8080},
        {"0", 0},
        {"+0", 0},
        {"65535", 65535},
        {"0000000000000000009527", 9527},
        {"", {}},
        {"+", {}},
        {" 8080", {}},
        {"8080 ", {}},
        {"-1", {}},
        {"-0", {}},
        {"65536", {}},
        {"99999999999999999999999", {}},
        {"abc", {}},
        {"++80", {}},
        {"+-1", {}},
        {"0x50", {}},
        {"８０", {}},
        {"8 0", {}},
        {"80\n", {}},
        {std::string("80\0", 3), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_port_answer(c.text), c.port) << '"' << c.text << '"';
}

TEST(PortValidator, RejectsMalformedAnswersAndTakenPorts) {
    // None of these is empty and none parses, so the validator answers before it opens a socket.
    // The empty answer is left out because it stands for the default port, whose state depends on
    // the machine.
    for (const char* text : {" 8080", "8080 ", "-1", "65536", "abc", "+", "0x50"})
        EXPECT_EQ(validate_port_answer(text), "端口号输入有误") << text;
    HeldPort listener(HeldPort::Kind::tcp_listener, "127.0.0.1");
    ASSERT_TRUE(listener.held());
    std::string taken = "端口: " + std::to_string(listener.port()) + " 已被占用, 请更换其他端口";
    EXPECT_EQ(validate_port_answer(std::to_string(listener.port())), taken);
    // The answer is compared as a number and the message prints that number, so "+08080" would be
    // reported as 8080.
    EXPECT_EQ(validate_port_answer("+0" + std::to_string(listener.port())), taken);
    EXPECT_EQ(validate_port_answer("0"), std::nullopt);  // port 0 can always be bound
}

TEST(FreePortCheck, AnyTcpListenerOrUdpSocketOnThePortTakesIt) {
    EXPECT_TRUE(is_port_free(unused_port()));
    // For port 0 the kernel picks a free port for each test socket, so the binds do not collide.
    EXPECT_TRUE(is_port_free(0));
    struct Holder {
        HeldPort::Kind kind;
        const char* address;
    };
    const Holder holders[] = {
        {HeldPort::Kind::tcp_listener, "127.0.0.1"},
        {HeldPort::Kind::tcp_listener, "::1"},
        {HeldPort::Kind::udp, "127.0.0.1"},
        {HeldPort::Kind::udp, "::1"},
    };
    // Each holder sits on one loopback address and one protocol; the any-address binds of the
    // check must still collide with it.
    for (const auto& h : holders) {
        HeldPort held(h.kind, h.address);
        if (!held.held()) {
            // A holder that cannot be set up counts as a failure, not a skip, and the remaining
            // holders are still tried.
            ADD_FAILURE() << "cannot bind " << h.address;
            continue;
        }
        EXPECT_FALSE(is_port_free(held.port())) << h.address << " " << static_cast<int>(h.kind);
    }
}

// A port whose last connection is in TIME_WAIT on the server's side is free again.
TEST(FreePortCheck, AConnectionWaitingToExpireLeavesThePortFree) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as servers do
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // The bind asked for port 0; this puts the port the kernel chose into `address`, which the
    // connect, the plain bind and the final check rely on.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake for a listening socket by itself, so this returns before
    // accept is called and one thread can play both sides.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
    int served = accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    close(listener);
    close(served);  // the server closes first, so the server's port waits in TIME_WAIT
    char byte;
    // End of input shows that the server's close has arrived. Closing the client before that could
    // leave TIME_WAIT on the client's port instead.
    ASSERT_EQ(read(client, &byte, 1), 0);
    close(client);

    // Without address reuse the port cannot be bound yet, which is what makes this test count.
    int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(bind(plain, reinterpret_cast<sockaddr*>(&address), length), 0);
    close(plain);
    // The check sets SO_REUSEADDR on its TCP sockets, so it succeeds where the plain bind failed.
    EXPECT_TRUE(is_port_free(ntohs(address.sin_port)));
}

}  // namespace
