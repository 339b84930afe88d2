// A name lookup of the ordinary build, through the C library's resolver, ends within the stall
// interval like a connection, however long the resolver's own options would let it wait. The
// run has a mount namespace of its own, where /etc/resolv.conf and /etc/nsswitch.conf are the
// test's: one name server, on loopback, that never answers. Root only.
#include "dns_responder.h"
#include "program_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

namespace {

constexpr const char* silent_server = "127.83.0.53";

// The test's files over the system's, then the installer.
constexpr const char* resolver_script = R"(set -e
mount --bind "$1" /etc/resolv.conf
mount --bind "$2" /etc/nsswitch.conf
shift 2
exec "$@"
)";

TEST(NameLookup, ASilentNameServerCostsTheStallIntervalNotTheResolversOptions) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and port 53";
    std::unique_ptr<DnsResponder> silent;
    try {
        silent = std::make_unique<DnsResponder>(silent_server, 53,
                                                std::map<std::string, std::string>{}, true);
    } catch (const std::runtime_error& error) {
        GTEST_SKIP() << "no name server of the test's own: " << error.what();
    }
    TempDir files;
    // 30 seconds a try, 5 tries: the C library's resolver alone would wait 150 s.
    write_file(files / "resolv.conf",
               std::string("nameserver ") + silent_server + "\noptions timeout:30 attempts:5\n");
    write_file(files / "nsswitch.conf", "hosts: files dns\n");
    ProgramDir program;
    write_file(program.path("deploy-config.yml"), settled_settings());
    program.env["KESTRIX_LOOKUP_BASE_URL"] = "https://silent.test";
    program.env["KESTRIX_STALL_SECONDS"] = "3";

    RunOptions options;
    options.timeout_seconds = 200;
    const auto started = std::chrono::steady_clock::now();
    RunResult run =
        run_program({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", resolver_script, "sh",
                     files / "resolv.conf", files / "nsswitch.conf", program.binary()},
                    program.environment(), options);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    if (silent->queries() == 0) GTEST_SKIP() << "the resolver asked another server: " << run.err;

    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_LT(took, 60'000) << run.err;
    // And the message tells the time that passed.
    std::smatch reported;
    ASSERT_TRUE(std::regex_search(run.err, reported,
                                  std::regex("Resolving timed out after ([0-9]+) milliseconds")))
        << run.err;
    EXPECT_LE(std::stol(reported[1]), took) << run.err;
    EXPECT_GE(std::stol(reported[1]), took - 10'000) << run.err;
    std::cout << "a silent name server, timeout:30 attempts:5, stall interval 3 s: " << took
              << " ms\n";
}

}  // namespace
