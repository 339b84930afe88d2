/*
 * Checks the path functions against tables of literal inputs, and read_link against real symbolic
 * links made in a temporary directory. The link cases share one link name, and the failure cases
 * also look at errno, so the order of steps matters there.
 */
#include "util/path.h"

#include "program_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

TEST(JoinPath, AddsOneSlashOnlyWhenNeeded) {
    EXPECT_EQ(join_path("/opt/deploy", "1.2.0"), "/opt/deploy/1.2.0");
    EXPECT_EQ(join_path("/opt/deploy/", "1.2.0"), "/opt/deploy/1.2.0");
    EXPECT_EQ(join_path("/", "x"), "/x");
    EXPECT_EQ(join_path("", "x"), "x");
    EXPECT_EQ(join_path("a", "../b"), "a/../b");  // verbatim
}

// The joined text differs from the path only where a run of slashes collapses: "//x" comes back as
// "/x" and "a//b" as "a/b".
TEST(SplitPath, CutsAtTheLastSlashAndJoinsBackToTheSameFile) {
    struct Case {
        const char* path;
        const char* directory;
        const char* name;
        const char* joined;  // join_path(directory, name)
    };
    const Case cases[] = {
        {"/opt/deploy/kestrix-web", "/opt/deploy", "kestrix-web", "/opt/deploy/kestrix-web"},
        {"a/b", "a", "b", "a/b"},
        {"name", "", "name", "name"},
        {"/x", "/", "x", "/x"},
        {"//x", "/", "x", "/x"},
        {"a//b", "a", "b", "a/b"},
        {"a/", "a", "", "a/"},
        {"/", "/", "", "/"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SplitPath split = split_path(c.path);
        EXPECT_EQ(split.directory, c.directory);
        EXPECT_EQ(split.name, c.name);
        EXPECT_EQ(join_path(split.directory, split.name), c.joined);
    }
}

TEST(ParentPath, TakesTheLastComponentOff) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/deploy/1.2.0", "/opt/deploy"},
        {"/opt/deploy/1.2.0/", "/opt/deploy"},  // trailing "/"s aside
        {"/opt//deploy", "/opt"},
        {"/opt", "/"},
        {"/", "/"},
        {"a/b", "a"},
        {"name", "."},
    };
    for (auto [path, parent] : cases) EXPECT_EQ(parent_path(path), parent) << path;
}

TEST(ReadLink, GivesTheTargetAsStoredWhateverItsLength) {
    TempDir dir;
    // The longest target Linux stores: one byte short of the system's path limit.
    std::string longest(4095, 'x');
    // Slashes at 100, 200 and so on up to 4000 leave no component longer than 100 characters. The
    // whole target is one byte below read_link's first buffer of 4096, so a single read proves it
    // complete.
    for (int i = 100; i < 4095; i += 100) longest[i] = '/';
    for (const std::string& target : {std::string("relative/target"), std::string("/absolute"),
                                      std::string("../up"), longest}) {
        std::string link = dir / "link";
        // symlink fails when the name already exists, so the link of the previous round has to go
        // first. In the first round there is nothing to remove and the failure is ignored.
        unlink(link.c_str());
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << target.size();
        EXPECT_EQ(read_link(link), target);
    }

    // Cleared so that the EINVAL expected below can only come from this call.
    errno = 0;
    EXPECT_EQ(read_link(dir.path()), std::nullopt);  // not a link
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_link(dir / "missing"), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
}

TEST(PlainName, IsOneComponentOfLettersDigitsAndTheGivenPunctuation) {
    for (const char* good : {"kestrix", "some-org", "a_b.c", "...", "a..b"})
        EXPECT_TRUE(is_plain_name(good)) << good;
    // Characters are judged byte by byte, so a letter outside ASCII fails on its first byte.
    for (const char* bad : {"", ".", "..", "a/b", "a b", "x?", "ä", "a+b", "a\\b"})
        EXPECT_FALSE(is_plain_name(bad)) << bad;
    EXPECT_TRUE(is_plain_name("1.2.0+build", "-_.+"));
    // The argument replaces the default punctuation instead of adding to it, so "." is refused
    // here.
    EXPECT_FALSE(is_plain_name("a.b", "-_"));
}

}  // namespace
