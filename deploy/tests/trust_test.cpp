// Which certificates real runs of the installer trust, on machines whose trust store the test
// makes: each run has a mount namespace of its own, where /etc/ssl holds only what the case puts
// there (and /etc/pki nothing), so that the system's own bundle and directory can vouch for the
// test's server or not. Root only.
#include "release/trust_store.h"

#include "connect_proxy.h"
#include "program_dir.h"
#include "release_site.h"
#include "service_script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// What the machine of one run trusts.
struct Machine {
    std::string bundle;  // the CA bundle at Debian's place; none when empty
    std::string hashed;  // CAs in /etc/ssl/certs under their hashed names, separated by spaces
};

// /etc/ssl and /etc/pki replaced by small file systems of the run's own; then the bundle and the
// hashed certificate go in, and the installer starts.
constexpr const char* machine_script = R"(set -e
mount -t tmpfs -o size=1m none /etc/ssl
if [ -d /etc/pki ]; then mount -t tmpfs -o size=1m none /etc/pki; fi
mkdir /etc/ssl/certs
if [ -n "$1" ]; then cp "$1" /etc/ssl/certs/ca-certificates.crt; fi
i=0
for ca in $2; do i=$((i + 1)); cp "$ca" /etc/ssl/certs/ca$i.pem; done
if [ "$i" -gt 0 ]; then openssl rehash /etc/ssl/certs; fi
shift 2
exec "$@"
)";

class TrustedCertificates : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
        RunResult probe = run_program({"/usr/bin/unshare", "--mount", "/bin/true"}, {}, {});
        if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
        site.point(program);
        program.env["SSL_CERT_FILE"] = std::nullopt;  // the site's CA only where a case puts it
        write_file(program.path("deploy-config.yml"), settled_settings());
        place_service(program, "exit 0\n");
    }

    RunResult run_on(const Machine& machine) const {
        return run_program({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", machine_script, "sh",
                            machine.bundle, machine.hashed, program.binary()},
                           program.environment(), {});
    }

    std::string lookup_failure() const {
        return "Error: Failed to look up the newest version at '" + site.base_url() +
               site.lookup_path() + "'\n\nCaused by:\n";
    }

    ReleaseSite site;
    ProgramDir program;
};

TEST_F(TrustedCertificates, WithoutTheVariablesTheSystemsBundleOrDirectory) {
    const std::string ca = site.certificates().ca;
    const std::string other = site.certificates().untrusted_ca;
    EXPECT_EQ(run_on({ca, ""}).status, 0);
    EXPECT_EQ(run_on({"", ca}).status, 0);
    RunResult untrusted = run_on({other, other});
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_TRUE(contains(untrusted.err, "SSL certificate problem")) << untrusted.err;
    EXPECT_FALSE(contains(untrusted.err, "no trusted certificates found")) << untrusted.err;
}

// Either variable alone is all that is trusted: neither the system's bundle nor its directory
// is added to it (Debian's libcurl has both built in).
TEST_F(TrustedCertificates, EitherVariableAloneReplacesTheSystemsTrust) {
    const std::string ca = site.certificates().ca;
    const std::string other = site.certificates().untrusted_ca;
    TempDir empty;
    struct Case {
        const char* what;
        const char* variable;
        std::string value;
        Machine machine;
        int status;
    };
    const Case cases[] = {
        {"an empty SSL_CERT_DIR over a trusted bundle", "SSL_CERT_DIR", empty.path(), {ca, ""}, 1},
        {"an empty SSL_CERT_DIR over a trusted directory",
         "SSL_CERT_DIR",
         empty.path(),
         {"", ca},
         1},
        {"another CA in SSL_CERT_FILE over a trusted directory",
         "SSL_CERT_FILE",
         other,
         {"", ca},
         1},
        {"another CA in SSL_CERT_FILE over a trusted bundle", "SSL_CERT_FILE", other, {ca, ""}, 1},
        {"the CA in SSL_CERT_FILE over an untrusted machine",
         "SSL_CERT_FILE",
         ca,
         {other, other},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        program.env[c.variable] = c.value;
        RunResult run = run_on(c.machine);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status != 0) {
            EXPECT_TRUE(contains(run.err, "SSL certificate problem")) << run.err;
        }
        program.env[c.variable] = std::nullopt;
    }
}

// A machine with no trust store at all (a slim container without CA certificates): the refusal
// says so, names where it looked and what to set. So does an SSL_CERT_DIR without a certificate
// under a hashed name.
TEST_F(TrustedCertificates, NothingFoundIsSaidWithThePlacesLookedAt) {
    const std::string unverified =
        "    0: SSL peer certificate or SSH remote key was not OK\n"
        "    1: SSL certificate problem: unable to get local issuer certificate\n";
    RunResult run = run_on({"", ""});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              lookup_failure() + unverified + "    2: " + missing_trust_store_text() + "\n");
    EXPECT_FALSE(contains(run.out, "启动成功")) << run.out;

    TempDir empty;
    program.env["SSL_CERT_DIR"] = empty.path();
    RunResult chosen = run_on({site.certificates().ca, ""});
    EXPECT_EQ(chosen.status, 1);
    EXPECT_EQ(chosen.err, lookup_failure() + unverified +
                              "    2: " + empty_trust_store_text({"", empty.path()}) + "\n");
}

// An https:// proxy is trusted by what the machine trusts for the server, and by nothing else
// (Debian's libcurl would add its own bundle for the proxy); a refusal names the proxy.
TEST_F(TrustedCertificates, AnHttpsProxyByTheSameStore) {
    TempDir proxy_dir;
    TestCertificates own = make_test_certificates(proxy_dir.path());
    ConnectProxy proxy(own.server);
    program.env["https_proxy"] = proxy.url();
    const std::string ca = site.certificates().ca;
    const std::string both = proxy_dir / "both.pem";
    write_file(both, read_file(ca) + read_file(own.ca));
    const std::string refused =
        "    2: the proxy's certificate was refused (the proxy at 127.0.0.1 port " +
        std::to_string(proxy.port()) + ")\n";
    struct Case {
        const char* what;
        Machine machine;
        int status;
        std::string causes;  // from the third on
    };
    const Case cases[] = {
        {"a bundle of both", {both, ""}, 0, ""},
        {"a directory of both", {"", ca + " " + own.ca}, 0, ""},
        {"a bundle of the server's CA", {ca, ""}, 1, refused},
        {"nothing at all", {"", ""}, 1, refused + "    3: " + missing_trust_store_text() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult run = run_on(c.machine);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status != 0) {
            EXPECT_EQ(run.err, lookup_failure() +
                                   "    0: SSL peer certificate or SSH remote key was not OK\n"
                                   "    1: SSL certificate problem: unable to get local issuer "
                                   "certificate\n" +
                                   c.causes);
        }
    }
    EXPECT_EQ(proxy.targets().size(), 2u);  // the lookup of each case the proxy was trusted in
}

}  // namespace
