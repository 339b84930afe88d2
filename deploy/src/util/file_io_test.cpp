/*
 * Checks what open_fd hands back on success and on failure, errno included, and how it treats a
 * FIFO whose other end nobody has opened.
 */
#include "util/file_io.h"

#include "program_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(OpenFd, GivesTheDescriptorOrTheMessageWithTheSystemsReason) {
    TempDir dir;
    auto created = open_fd(dir / "new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, "unused", 0600);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_TRUE(*created);

    auto missing = open_fd(dir / "missing", O_RDONLY | O_CLOEXEC, "Failed to open 'missing'");
    ASSERT_FALSE(missing);
    // open_fd puts errno back after building its error, so the reason can still be read here.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(missing.error(), (Error{"Failed to open 'missing'", {std::strerror(ENOENT)}}));

    // A FIFO nobody reads: opening it for writing would wait for a reader for ever.
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto unread =
        open_fd(fifo, O_WRONLY | O_CLOEXEC, "Failed to open 'fifo'", 0, FifoOpen::never_waits);
    ASSERT_FALSE(unread);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(unread.error().causes, std::vector<std::string>{std::strerror(ENXIO)});
    // Opening the read end succeeds without a writer. The flags then show that O_NONBLOCK served
    // the open alone and was cleared afterwards.
    auto read_end = open_fd(fifo, O_RDONLY | O_CLOEXEC, "unused", 0, FifoOpen::never_waits);
    ASSERT_TRUE(read_end) << read_end.error().text();
    EXPECT_EQ(fcntl(read_end->get(), F_GETFL) & O_NONBLOCK, 0);  // reads wait as usual
}

}  // namespace
