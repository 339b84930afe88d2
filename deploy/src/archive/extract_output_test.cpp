// Staged files, by each way of naming them: what is in the directory while one is staged, and
// what its commit leaves.
#include "archive/extract_output.h"

#include "extraction_fixture.h"
#include "scratch_mount.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using namespace extraction_testing;
namespace fs = std::filesystem;

// Whether this process may link an unnamed file by its descriptor (a privilege, on most kernels).
bool may_link_by_descriptor(const std::string& directory) {
    Fd file(open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    std::string probe = directory + "/probe";
    bool linked = file && linkat(file.get(), "", AT_FDCWD, probe.c_str(), AT_EMPTY_PATH) == 0;
    if (linked) unlink(probe.c_str());
    return linked;
}

TEST(StagedFile, EachWayOfNamingCommitsWholeFiles) {
    TempDir probe;
    const bool privileged = may_link_by_descriptor(probe.path());
    struct Case {
        const char* title;
        StagingMethod method;
        bool hidden_while_staged;
        StagingMethod settled;
    };
    // Undecided, the first file settles the method: by descriptor where the process may, tried
    // on that file under a hidden name; else through /proc.
    const Case cases[] = {
        {"through /proc", StagingMethod::proc_link, false, StagingMethod::proc_link},
        {"by descriptor", StagingMethod::descriptor_link, false, StagingMethod::descriptor_link},
        {"named from the start", StagingMethod::hidden_name, true, StagingMethod::hidden_name},
        {"undecided, with /proc", StagingMethod::undecided, privileged,
         privileged ? StagingMethod::descriptor_link : StagingMethod::proc_link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TempDir scratch;
        if (c.method == StagingMethod::descriptor_link && !privileged) {
            std::cout << "skipped: " << c.title << ", not permitted here\n";
            continue;
        }
        SharedFd directory(Fd(open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
        write_file(scratch / "replaced", "old contents");
        for (const std::string name : {"fresh", "replaced"}) {
            StagingMethod method = c.method;
            auto file = StagedFile::create(directory, scratch / name, name, 0100750, 022, method);
            ASSERT_TRUE(file) << file.error().text();
            EXPECT_EQ(method, c.settled);
            ASSERT_TRUE(file->write("new", 3));
            std::size_t hidden = 0;
            for (const std::string& path : tree(scratch.path()))
                hidden += path.starts_with(".kestrix-extract-");
            EXPECT_EQ(hidden, c.hidden_while_staged ? 1u : 0u);
            Status committed = file->commit();
            ASSERT_TRUE(committed) << committed.error().text();
            EXPECT_EQ(read_file(scratch / name), "new");
            EXPECT_EQ(permissions(scratch / name), 0750u);
        }
        EXPECT_EQ(tree(scratch.path()), (std::vector<std::string>{"fresh", "replaced"}));
    }
}

// A staged file given up takes its hidden name with it.
TEST(StagedFile, GivenUpLeavesNothing) {
    for (StagingMethod chosen : {StagingMethod::proc_link, StagingMethod::hidden_name}) {
        TempDir scratch;
        SharedFd directory(Fd(open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
        {
            StagingMethod method = chosen;
            auto file =
                StagedFile::create(directory, scratch / "x", "x", std::nullopt, 022, method);
            ASSERT_TRUE(file);
            ASSERT_TRUE(file->write("partial", 7));
        }
        EXPECT_TRUE(tree(scratch.path()).empty());
    }
}

const std::string leftover_name = ".kestrix-extract-1111111111111111";

// A directory swapped for a link to another one, while the cleanup walks: after the directory
// itself was listed, or the one above it. The cleanup holds the directories it walks open, so
// the unlink stays in the directory listed (moved away, but its own), and a link is never
// followed: nothing is removed where the link points.
TEST_F(Extraction, StagingCleanupNeverGoesThroughASwappedDirectory) {
    TempDir elsewhere;
    const std::string victim = elsewhere / leftover_name;
    for (const std::string swapped_after : {"1.1.0/lib", "1.1.0"}) {
        SCOPED_TRACE(swapped_after);
        fs::remove_all(scratch / "1.1.0");
        fs::remove_all(scratch / "moved");
        fs::create_directories(scratch / "1.1.0/lib");
        write_file(scratch / ("1.1.0/lib/" + leftover_name), "partial");
        write_file(victim, "not the program's");
        write_file(scratch / "1.1.0/kestrix-web", "#!");
        remove_staging_leftovers(scratch.path(), {}, [&](const std::string& listed) {
            if (listed != swapped_after) return;
            fs::rename(scratch / "1.1.0/lib", scratch / "moved");
            fs::create_directory_symlink(elsewhere.path(), scratch / "1.1.0/lib");
        });
        EXPECT_EQ(read_file(victim), "not the program's");
        EXPECT_TRUE(fs::is_symlink(scratch / "1.1.0/lib"));
    }
}

// A file system mounted inside the program directory, in a release directory or as one, is not
// walked: the cleanup stays on the program directory's own mount (a bind mount of the same file
// system is a mount of its own).
TEST_F(Extraction, StagingCleanupStaysOnTheProgramDirectorysMount) {
    TempDir elsewhere;
    write_file(elsewhere / leftover_name, "not the program's");
    fs::create_directories(scratch / "1.1.0/mounted");
    fs::create_directories(scratch / "9.9.9");
    write_file(scratch / ("1.1.0/" + leftover_name), "partial");
    write_file(scratch / "1.1.0/kestrix-web", "#!");
    write_file(elsewhere / "kestrix-web", "#!");  // a release directory, on another mount
    BindMount inside(elsewhere.path(), scratch / "1.1.0/mounted");
    if (!inside.mounted()) GTEST_SKIP() << inside.error();
    BindMount release(elsewhere.path(), scratch / "9.9.9");
    ASSERT_TRUE(release.mounted()) << release.error();
    remove_staging_leftovers(scratch.path());
    EXPECT_FALSE(path_exists(scratch / ("1.1.0/" + leftover_name)));
    EXPECT_EQ(read_file(elsewhere / leftover_name), "not the program's");
}

}  // namespace
