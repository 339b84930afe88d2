// The directories of an extraction: opened through their parents, kept open while in use.
#include "archive/output_directories.h"

#include "extraction_fixture.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

using namespace extraction_testing;
namespace fs = std::filesystem;

std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Entries that go round a hundred directories find each one open still: the same descriptors
// come back, and no more are opened.
TEST(OutputDirectories, DirectoriesInUseStayOpen) {
    TempDir scratch;
    OutputDirectories directories(scratch / "1.2.0");
    std::vector<int> first;
    for (int i = 0; i < 100; ++i) {
        auto fd = directories.directory(fmt::format("i18n/{}", i));
        ASSERT_TRUE(fd) << fd.error().text();
        first.push_back(fd->get());
    }
    std::size_t held = open_descriptors();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i) {
            auto fd = directories.directory(fmt::format("i18n/{}", i));
            ASSERT_TRUE(fd);
            EXPECT_EQ(fd->get(), first[i]) << i;
        }
    }
    EXPECT_EQ(open_descriptors(), held);
    EXPECT_EQ(fs::is_directory(scratch / "1.2.0/i18n/99"), true);
}

// However many directories an archive has, only a bounded number of descriptors stays open.
TEST(OutputDirectories, OpenDescriptorsStayBounded) {
    TempDir scratch;
    std::size_t before = open_descriptors();
    {
        OutputDirectories directories(scratch.path());
        for (int i = 0; i < 1000; ++i) {
            auto fd = directories.directory(fmt::format("a/{}/b/{}", i % 10, i));
            ASSERT_TRUE(fd) << fd.error().text();
        }
        EXPECT_LE(open_descriptors(), before + 1 + 128);
        EXPECT_TRUE(fs::is_directory(scratch / "a/9/b/999"));
    }
    EXPECT_EQ(open_descriptors(), before);
}

// A descriptor handed out is the holder's until it lets go: the cache taking in a thousand others,
// or letting go of those below a directory whose mode changed, closes none of it (a staged file
// writes through its directory for a whole entry's data).
TEST(OutputDirectories, AHeldDescriptorOutlivesTheCache) {
    TempDir scratch;
    OutputDirectories directories(scratch.path());
    auto held = directories.directory("assets/kept");
    ASSERT_TRUE(held) << held.error().text();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(directories.directory(fmt::format("other/{}", i)));
    ASSERT_TRUE(directories.set_mode("assets", 0755));

    struct stat through_held, by_path;
    ASSERT_EQ(fstat(held->get(), &through_held), 0);
    ASSERT_EQ(stat((scratch / "assets/kept").c_str(), &by_path), 0);
    EXPECT_EQ(through_held.st_ino, by_path.st_ino);
    EXPECT_EQ(through_held.st_dev, by_path.st_dev);
}

// Special bits included.
TEST(OutputDirectories, ModesAreSetOnTheDirectoryItself) {
    TempDir scratch;
    OutputDirectories directories(scratch.path());
    ASSERT_TRUE(directories.set_mode("private", 040700));
    EXPECT_EQ(permissions(scratch / "private"), 0700u);
    ASSERT_TRUE(directories.set_mode("shared", 041777));
    EXPECT_EQ(permissions(scratch / "shared"), 01777u);
}

}  // namespace
