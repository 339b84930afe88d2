// Extraction of arbitrary archives: each input is written to a file in a scratch directory and
// extracted into a fresh destination two levels below it. Nothing may appear in the scratch
// directory outside the destination, nothing in the destination may be a symbolic link, no
// descriptor may stay open and no temporary file may stay behind, whether the archive extracts or
// ends in a fatal stop.
#include "extract.h"
#include "failure.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct FatalStopped {};

[[noreturn]] void unwind(const std::string&) { throw FatalStopped{}; }

std::string scratch;

[[noreturn]] void fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "archive_fuzz: %s: %s\n", what, path.c_str());
    std::abort();
}

int open_descriptors() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
    closedir(fds);
    return count;
}

// Calls `visit` for every path below `directory` (not following links) and removes it all when
// `remove` is set. Directories are made searchable first: an archive may give one mode 0.
template <typename Visit>
void walk(const std::string& directory, const Visit& visit, bool remove) {
    chmod(directory.c_str(), 0700);
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) fail("cannot list", directory);
    while (dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string path = directory + "/" + entry->d_name;
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) fail("cannot stat", path);
        visit(path, status);
        if (S_ISDIR(status.st_mode)) walk(path, visit, remove);
        if (remove && (S_ISDIR(status.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) != 0)
            fail("cannot remove", path);
    }
    closedir(listing);
}

// The staged files' names: a fixed prefix and 16 hexadecimal digits.
bool is_temporary_name(std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') + 1);
    constexpr std::string_view prefix = ".kestrix-extract-";
    return name.size() == prefix.size() + 16 && name.starts_with(prefix) &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos;
}

void remove_scratch() {
    walk(scratch, [](const std::string&, const struct stat&) {}, true);
    rmdir(scratch.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    set_fatal_stop_handler(unwind);
    // Each extraction writes to disk: a memory-backed scratch directory keeps that cheap.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/archive_fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot create", pattern);
    scratch = pattern;
    std::atexit(remove_scratch);
    // A few kilobytes of bzip2 can stand for gigabytes: past 8 MiB a file's writes fail (EFBIG,
    // a fatal stop like a full disk) instead of filling memory.
    signal(SIGXFSZ, SIG_IGN);
    rlimit file_size{8 << 20, 8 << 20};
    setrlimit(RLIMIT_FSIZE, &file_size);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string archive = scratch + "/release.zip";
    const std::string outer = scratch + "/program";
    const std::string destination = outer + "/release";
    int descriptors = open_descriptors();

    int out = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || write(out, data, size) != static_cast<ssize_t>(size) || close(out) != 0)
        fail("cannot write", archive);
    if (mkdir(outer.c_str(), 0700) != 0 || mkdir(destination.c_str(), 0700) != 0)
        fail("cannot create", destination);

    int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    try {
        unzip(fd, destination);
    } catch (const FatalStopped&) {
    }

    if (open_descriptors() != descriptors) fail("descriptor left open", archive);
    const std::string inside = destination + "/";
    walk(scratch, [&](const std::string& path, const struct stat& status) {
        if (path == archive || path == outer || path == destination) return;
        if (!path.starts_with(inside)) fail("written outside the destination", path);
        if (S_ISLNK(status.st_mode)) fail("symbolic link extracted", path);
        if (is_temporary_name(path)) fail("temporary file left", path);
    }, false);
    walk(outer, [](const std::string&, const struct stat&) {}, true);
    if (rmdir(outer.c_str()) != 0) fail("cannot remove", outer);
    return 0;
}
