// Who holds a TCP port, seen from this test process: the holders that are no service of a program
// directory, and the ports that hold nothing up.
#include "host/own_service.h"

#include "held_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace {

const std::string no_program_dir = "/nonexistent/program";

TEST(PortHolder, NothingHoldsPort0AFreePortOrOneHeldOverUdpAlone) {
    EXPECT_EQ(port_holder(no_program_dir, 0).kind, PortHolder::Kind::nothing);
    EXPECT_EQ(port_holder(no_program_dir, unused_port()).kind, PortHolder::Kind::nothing);
    for (const char* address : {"127.0.0.1", "::1"}) {
        HeldPort udp(HeldPort::Kind::udp, address);
        ASSERT_TRUE(udp.held()) << address;
        EXPECT_EQ(port_holder(no_program_dir, udp.port()).kind, PortHolder::Kind::nothing)
            << address;
    }
}

TEST(PortHolder, AListenerOfAnotherProgramIsNamedWithItsExecutable) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    for (const char* address : {"127.0.0.1", "::1"}) {
        HeldPort listener(HeldPort::Kind::tcp_listener, address);
        ASSERT_TRUE(listener.held()) << address;
        PortHolder holder = port_holder(no_program_dir, listener.port());
        EXPECT_EQ(holder.kind, PortHolder::Kind::other) << address;
        EXPECT_EQ(holder.holder, "held by process " + std::to_string(getpid()) + " (" + self + ")")
            << address;
    }
}

// A socket bound to the port without listening takes it from a service too, with no listener to
// name.
TEST(PortHolder, ABoundSocketThatDoesNotListenIsAHolderNoneCanSee) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    PortHolder holder = port_holder(no_program_dir, ntohs(address.sin_port));
    close(fd);
    EXPECT_EQ(holder.kind, PortHolder::Kind::other);
    EXPECT_EQ(holder.holder, "no listening socket on it can be seen");
}

}  // namespace
