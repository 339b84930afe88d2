// The lookup's bound on its reply, in-process against a real HTTPS server on loopback: each case
// moves 16 MiB, so they carry the label heavy.
#include "release/lookup.h"

#include "transfer_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace transfer_testing;

// A listing exactly `size` bytes long that names 1.2.0, padded with a long text member.
void write_listing(const std::string& path, std::size_t size) {
    std::string head = R"({"versions":["1.2.0"],"padding":")", tail = "\"}";
    write_file(path, head + std::string(size - head.size() - tail.size(), 'x') + tail);
}

// The reply is read up to 16 MiB, far above any real listing: a server that sends more (one that
// never stops) ends the lookup, at its head when it announces the length, else once that much has
// come.
TEST_F(LatestVersionLookup, AReplyPastTheBoundEndsTheLookup) {
    ReleaseSite site;
    point_at(site);
    std::string url = site.base_url() + site.lookup_path();
    const std::string too_large = "Error: Failed to read the version listing from '" + url +
                                  "'\n\nCaused by:\n    the reply is larger than 16 MiB\n";
    TempDir dir;
    struct Case {
        std::size_t size;
        BodyFraming framing;
        std::string expected;
    };
    const Case cases[] = {
        {max_lookup_reply_bytes, BodyFraming::content_length, "1.2.0"},
        {max_lookup_reply_bytes, BodyFraming::chunked, "1.2.0"},
        {max_lookup_reply_bytes + 1, BodyFraming::content_length, too_large},
        {max_lookup_reply_bytes + 1, BodyFraming::chunked, too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) +
                     (c.framing == BodyFraming::chunked ? " chunked" : " with its length"));
        write_listing(dir / "listing", c.size);
        HttpResponse reply = file_response(dir / "listing");
        reply.framing = c.framing;
        site.serve_lookup(reply);
        EXPECT_EQ(looked_up(), c.expected);
    }
    // A length announced far past the bound is refused before any of the body is read.
    HttpResponse endless = text_response(200, R"({"versions":["1.2.0"]})");
    endless.announced_length = std::uint64_t{1} << 40;
    endless.silence = Silence::after_body;
    site.serve_lookup(endless);
    EXPECT_EQ(looked_up(), too_large);
}

}  // namespace
