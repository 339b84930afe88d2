// Staged files, by each way of naming them: what is in the directory while one is staged, and
// what its commit leaves.
#include "archive/extract_output.h"

#include "extraction_fixture.h"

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
        Fd directory(open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        write_file(scratch / "replaced", "old contents");
        for (const std::string name : {"fresh", "replaced"}) {
            StagingMethod method = c.method;
            auto file =
                StagedFile::create(directory.get(), scratch / name, name, 0100750, 022, method);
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
        Fd directory(open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        {
            StagingMethod method = chosen;
            auto file =
                StagedFile::create(directory.get(), scratch / "x", "x", std::nullopt, 022, method);
            ASSERT_TRUE(file);
            ASSERT_TRUE(file->write("partial", 7));
        }
        EXPECT_TRUE(tree(scratch.path()).empty());
    }
}

}  // namespace
