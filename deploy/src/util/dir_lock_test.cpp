/*
 * Exercises the directory lock between two processes, then within one, and on a path that cannot
 * be opened. Two pipes order the processes: the child reports on `ready` that it holds the lock,
 * and keeps it until `release` reaches end of file.
 */
#include "util/dir_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string scratch_dir() {
    std::string pattern = "/tmp/dir-lock-XXXXXX";
    return mkdtemp(pattern.data());
}

TEST(DirectoryLock, ASecondHolderWaitsOnceAndGetsTheLockWhenTheFirstEnds) {
    std::string dir = scratch_dir();
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // The child's own copy of the write end would keep its read below from ever seeing end of
        // file.
        close(release[1]);
        // Nobody else holds the lock yet, so a wait here ends the child before it writes its byte.
        Result<Fd> lock = lock_directory(dir, [] { std::_Exit(2); });
        char byte = lock ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);  // until the parent closes its end
        std::_Exit(0);
    }
    // With this copy closed, a child that dies early gives the parent end of file instead of a
    // hang.
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    int waits = 0;
    Result<Fd> lock = lock_directory(dir, [&] {
        ++waits;
        close(release[1]);  // the holder ends, and with it its lock
    });
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(waits, 1);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Held now: released when the descriptor goes, and then free without waiting.
    lock->reset();
    int later_waits = 0;
    EXPECT_TRUE(lock_directory(dir, [&] { ++later_waits; }));
    EXPECT_EQ(later_waits, 0);
    close(ready[0]);
    rmdir(dir.c_str());
}

TEST(DirectoryLock, ADirectoryThatCannotBeOpenedIsAnErrorThatSaysWhy) {
    int waits = 0;
    Result<Fd> lock = lock_directory("/nonexistent/kestrix-dir-lock", [&] { ++waits; });
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text(), "the directory cannot be opened: No such file or directory");
    EXPECT_EQ(waits, 0);
}

}  // namespace
