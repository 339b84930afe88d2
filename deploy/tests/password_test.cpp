// No password of an address reaches what a run shows: standard output, standard error and
// deploy.log, whatever the failure. One row an address or a proxy that holds the test's password,
// with the status and the start of the diagnostic the run ends with, so that the refusal stays as
// clear as it is without the password.
#include "case_name.h"
#include "connect_proxy.h"
#include "held_port.h"
#include "program_dir.h"
#include "release_site.h"
#include "settled_release.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

constexpr const char* user = "alice";
constexpr const char* password = "S3cr3tPW";

// The places a row points the run at, each an https:// address ("https://127.0.0.1:PORT").
struct Places {
    std::string site;       // the release site, its CA trusted
    std::string untrusted;  // a release site whose certificate no trusted CA signed
    std::string closed;     // a port nothing listens on
    std::string proxy;      // a proxy that answers every CONNECT 407
};

struct Row {
    const char* what;
    // The variables the row sets, from the places; each address holds user:password@ in the form
    // that `credentials` gives.
    EnvironmentChanges (*variables)(const Places& places);
    int status;
    // The start of standard error, the site's host and port standing for "{site}" and so on.
    std::string diagnostic;
};
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.what;
}

// The address with `between` joining the user and the password and `after` following it before
// the host: "https://alice:S3cr3tPW@127.0.0.1:1" for ":" and "@".
std::string credentials(const std::string& address, const std::string& between = ":",
                        const std::string& after = "@") {
    const std::string scheme = "https://";
    return scheme + user + between + password + after + address.substr(scheme.size());
}

// The lookup at `lookup`, the download at `download`, both with credentials.
EnvironmentChanges services(const std::string& lookup, const std::string& download) {
    return {{"KESTRIX_LOOKUP_BASE_URL", credentials(lookup)},
            {"KESTRIX_DOWNLOAD_BASE_URL", credentials(download)}};
}

// A proxy whose password holds `inside` unencoded; libcurl cannot parse it.
EnvironmentChanges broken_proxy(const Places& places, const std::string& inside) {
    return {{"https_proxy", credentials(places.proxy, ":", inside + password + "@")}};
}

const Row rows[] = {
    {"a lookup address at a refused port",
     [](const Places& places) { return services(places.closed, places.site); }, 1,
     "Error: Failed to look up the newest version at 'https://***@{closed}/v1/package/gh/"},
    {"a lookup address answered 404 with a page",
     [](const Places& places) { return services(places.site + "/missing", places.site); }, 1,
     "Error: Failed to read the version listing from 'https://***@{site}/missing/v1/"},
    {"a lookup address whose certificate is refused",
     [](const Places& places) { return services(places.untrusted, places.site); }, 1,
     "Error: Failed to look up the newest version at 'https://***@{untrusted}/v1/package/gh/"},
    {"a download address at a refused port",
     [](const Places& places) { return services(places.site, places.closed); }, 101,
     "kestrix-deploy: Failed to Download from 'https://***@{closed}/cli/v1.2.0/"},
    {"a download address answered 404",
     [](const Places& places) { return services(places.site, places.site + "/missing"); }, 101,
     "kestrix-deploy: Failed to read the archive: Not a zip archive (the server answered 404 "
     "Not Found)"},
    {"a download address whose certificate is refused",
     [](const Places& places) { return services(places.site, places.untrusted); }, 101,
     "kestrix-deploy: Failed to Download from 'https://***@{untrusted}/cli/v1.2.0/"},
    {"a proxy with an at sign in its password",
     [](const Places& places) { return broken_proxy(places, "@"); }, 101,
     "kestrix-deploy: https_proxy is not an address libcurl can read: Bad hostname"},
    {"a proxy with a slash in its password",
     [](const Places& places) { return broken_proxy(places, "/"); }, 101,
     "kestrix-deploy: https_proxy is not an address libcurl can read: Port number"},
    {"a proxy with a hash in its password",
     [](const Places& places) { return broken_proxy(places, "#"); }, 101,
     "kestrix-deploy: https_proxy is not an address libcurl can read: Port number"},
    {"a proxy with a bad port",
     [](const Places&) {
         return EnvironmentChanges{{"https_proxy", credentials("https://127.0.0.1:99999")}};
     },
     101, "kestrix-deploy: https_proxy is not an address libcurl can read: Port number"},
    {"a proxy that answers 407",
     [](const Places& places) {
         EnvironmentChanges changes{{"https_proxy", credentials(places.proxy)}};
         return changes;
     },
     1, "Error: Failed to look up the newest version at 'https://{site}/v1/package/gh/"},
};

class Passwords : public SettledRelease, public testing::WithParamInterface<Row> {
protected:
    Passwords() {
        site.serve_path("/missing" + site.lookup_path(),
                        text_response(404, "<html>Not Found</html>", "text/html"));
    }

    ReleaseSite untrusted{"1.2.0", [](const TestCertificates& c) { return c.untrusted; }};
    // Its certificate from the site's CA, so that the run trusts it.
    ConnectProxy proxy{site.certificates().server, ProxyAnswer::authentication_required};
};

TEST_P(Passwords, NeverReachWhatARunShows) {
    const Row& row = GetParam();
    const Places places{site.base_url(), untrusted.base_url(),
                        "https://127.0.0.1:" + std::to_string(unused_port()), proxy.url()};
    for (const auto& [name, value] : row.variables(places)) program.env[name] = value;
    RunResult run = program.run({});

    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    std::string diagnostic = row.diagnostic;
    const std::string scheme = "https://";
    for (auto [placeholder, address] : {std::pair{"{site}", places.site},
                                        {"{untrusted}", places.untrusted},
                                        {"{closed}", places.closed}})
        if (auto at = diagnostic.find(placeholder); at != std::string::npos)
            diagnostic.replace(at, std::string_view(placeholder).size(),
                               address.substr(scheme.size()));
    EXPECT_TRUE(run.err.starts_with(diagnostic)) << run.err;
    const std::string log =
        path_exists(program.path("deploy.log")) ? read_file(program.path("deploy.log")) : "";
    for (const auto& [where, text] :
         {std::pair{"standard output", run.out}, {"standard error", run.err}, {"deploy.log", log}})
        for (const char* secret : {user, password})
            EXPECT_FALSE(contains(text, secret)) << where << " holds " << secret << ":\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Addresses, Passwords, testing::ValuesIn(rows),
                         [](const auto& row) { return case_name(row.param.what); });

}  // namespace
