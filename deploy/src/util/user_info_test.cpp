#include "util/user_info.h"

#include <gtest/gtest.h>

namespace {

// Well-formed user information, and the malformed kinds a URL parser reads otherwise (an "@",
// "/", "?" or "#" left unencoded in the password, a space).
TEST(AddressShown, HidesEverythingUpToTheLastAtBeforeTheHost) {
    struct Case {
        const char* address;
        const char* shown;
    };
    const Case cases[] = {
        {"https://bob:hunter2@127.0.0.1:1/v1/x", "https://***@127.0.0.1:1/v1/x"},
        {"https://bob@example.org", "https://***@example.org"},
        {"https://alice:s3cr3t@PW@127.0.0.1:3130", "https://***@127.0.0.1:3130"},
        {"https://alice:s3cr3t/PW@127.0.0.1:3130", "https://***@127.0.0.1:3130"},
        {"https://alice:s3cr3t#PW@127.0.0.1:3130/", "https://***@127.0.0.1:3130/"},
        {"https://alice:s3cr3t?PW@127.0.0.1", "https://***@127.0.0.1"},
        {"https://alice:s3 cr3t@127.0.0.1", "https://***@127.0.0.1"},
        {"https://a:b'c@host", "https://***@host"},
        {"https://127.0.0.1:4433/cli/v1.2.0/x.zip", "https://127.0.0.1:4433/cli/v1.2.0/x.zip"},
        {"alice:pw@host:3128", "alice:pw@host:3128"},  // no scheme: not an address of ours
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(address_shown(c.address), c.shown) << c.address;
}

TEST(WithoutUserInfo, HidesItInEveryAddressOfAText) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"Unsupported proxy syntax in 'https://alice:s3cr3t@PW@127.0.0.1:3130'",
         "Unsupported proxy syntax in 'https://***@127.0.0.1:3130'"},
        {"from \"https://a:b/c@h/x\" to https://d:e@f, then http://g@h\nhttps://plain/p@q",
         "from \"https://***@h/x\" to https://***@f, then http://***@h\nhttps://***@q"},
        {"Could not resolve host: example.org", "Could not resolve host: example.org"},
        {"mail bob@example.org at ://", "mail bob@example.org at ://"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(without_user_info(c.text), c.shown) << c.text;
}

}  // namespace
