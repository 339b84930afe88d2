// Extraction at scale, in-process: an archive of 100,000 entries and long names, one whose
// comment holds thousands of copies of its end record, and a run killed while it writes a 512 MiB
// file; and the built installer's peak memory at 200,000 entries against its floor. Seconds
// each, so they carry the ctest label "heavy" rather than "unit".
#include "extraction_fixture.h"
#include "program_dir.h"
#include "release_site.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace {

using namespace extraction_testing;
namespace fs = std::filesystem;

TEST_F(Extraction, KilledRunLeavesNoPartialFile) {
    constexpr std::uint64_t large_size = 512ull << 20;
    ZipEntry large = zip_file_entry("large", "");
    std::uint64_t produced = 0;
    large.content = [&produced](char* buffer, std::size_t capacity) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, large_size - produced));
        std::memset(buffer, 'z', n);
        produced += n;
        return n;
    };
    large.level = 1;
    write_zip(archive, {zip_file_entry("first", "complete"), large});

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Status extracted = unzip_file(archive, destination);
        _exit(extracted ? 0 : 1);
    }
    // Killed once "first" is in place and the child holds another file open in the destination.
    std::string fd_dir = "/proc/" + std::to_string(child) + "/fd";
    bool writing = false;
    for (int i = 0; i < 20000 && !writing; ++i) {
        std::error_code error;
        if (!path_exists(out("first"))) {
            usleep(500);
            continue;
        }
        for (const auto& entry : fs::directory_iterator(fd_dir, error)) {
            std::string target = fs::read_symlink(entry.path(), error).string();
            writing =
                writing || (target.starts_with(destination + "/") && !target.ends_with("/first"));
        }
        if (!writing) usleep(500);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(writing) << "the child finished before it could be caught writing";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(tree(destination), std::vector<std::string>{"first"});
    EXPECT_EQ(read_file(out("first")), "complete");
}

TEST_F(Extraction, ManyEntriesAndLongNames) {
    {
        ZipWriter writer(archive);
        for (int i = 0; i < 100000; ++i)
            writer.add(zip_file_entry(fmt::format("d{}/f{}", i % 100, i), std::to_string(i),
                                      0100644, i % 2 ? zip_deflate : zip_stored));
        std::string component(255, 'n');
        writer.add(zip_file_entry(component + "/" + component + "/" + component + "/" + component,
                                  "deep"));
        writer.finish();
    }
    extract_archive();
    EXPECT_EQ(read_file(out("d99/f99999")), "99999");
    EXPECT_EQ(read_file(out("d0/f0")), "0");
    std::string component(255, 'n');
    EXPECT_EQ(read_file(out(component + "/" + component + "/" + component + "/" + component)),
              "deep");
    EXPECT_EQ(tree(out("d7")).size(), 1000u);  // no temporary files left behind
    EXPECT_EQ(log.lines().size(), 100001u);
}

// Every end record in the comment names the real directory, and a reader that tried each would
// read the directory once for each (libzip takes more than a minute for these 20,000 entries). They
// are passed over, so the archive takes about as long as without them. The entries' names climb out
// of the destination, so that the time is the archive's, not the file system's.
TEST_F(Extraction, CopiesOfTheEndRecordCostNothing) {
    {
        ZipWriter writer(archive);
        for (int i = 0; i < 20000; ++i)
            writer.add(zip_file_entry(fmt::format("../f{}", i), "", 0100644, zip_stored));
        writer.finish();
    }
    auto timed = [this] {
        auto start = std::chrono::steady_clock::now();
        extract_archive();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double plain = timed();
    append_end_record_copies(archive, 2978);
    double with_copies = timed();
    EXPECT_LT(with_copies, 3 * plain + 2) << plain << " s without the copies";
    EXPECT_TRUE(tree(destination).empty());
}

// The archive is read as a stream: 200,000 entries take at most 4 MiB more at peak than a release
// of 10, in the same build. Measured by a small parent (kestrix-peak-memory), as a process forked
// from this test's would count the test's own pages.
TEST(ExtractionMemory, TwoHundredThousandEntriesCostLittleAboveTheFloor) {
    auto peak_kib = [](int directories, int files) {
        ProgramDir program;
        ReleaseSite site;
        write_file(program.path("deploy-config.yml"), settled_settings());
        site.point(program);
        TempDir scratch;
        std::string zip = scratch / "release.zip";
        {
            ZipWriter writer(zip);
            writer.add(zip_file_entry("kestrix-web", "#!/bin/sh\nexit 0\n", 0100755));
            for (int d = 0; d < directories; ++d)
                for (int f = 0; f < files; ++f)
                    writer.add(zip_file_entry(fmt::format("i18n/{}/{}.json", d, f),
                                              fmt::format("{{\"key\": {}}}", d * files + f)));
            writer.finish();
        }
        site.serve_archive(file_response(zip));
        RunOptions measured;
        measured.measure_memory = true;
        RunResult run = program.run({}, measured);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(path_exists(
            program.path(fmt::format("1.2.0/i18n/{}/{}.json", directories - 1, files - 1))));
        return run.peak_rss_kib;
    };
    long floor = peak_kib(1, 9);
    long many = peak_kib(1000, 200);
    EXPECT_GT(floor, 0);
    EXPECT_LE(many - floor, 4 * 1024) << floor << " KiB at 10 entries, " << many << " at 200,001";
}

}  // namespace
