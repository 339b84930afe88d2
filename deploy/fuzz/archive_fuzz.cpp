// Extraction of arbitrary archives: each input is written to a file in a scratch directory and
// extracted into a fresh destination two levels below it. An input that does not begin with "P"
// (as archives do, with "PK") is a recipe instead: entries for the tests' archive writer, whose
// CRC-32s and sizes come out right unless the recipe asks for a lie, so that mutations reach the
// extraction itself rather than stopping at the archive's checks. Nothing may appear in the scratch
// directory outside the destination, nothing in the destination may be a symbolic link, no
// descriptor may stay open and no temporary file may stay behind, whether the archive extracts or
// fails; a failure must say what failed and why.
#include "archive/extract.h"
#include "zip_builder.h"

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
#include <vector>

namespace {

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
    walk(
        scratch, [](const std::string&, const struct stat&) {}, true);
    rmdir(scratch.c_str());
}

// Takes `count` bytes from the front of the recipe, fewer at its end.
std::string take(std::string_view& recipe, std::size_t count) {
    count = std::min(count, recipe.size());
    std::string taken(recipe.substr(0, count));
    recipe.remove_prefix(count);
    return taken;
}

// Each entry: a kind byte, two bytes of mode, a length byte and the name, a length byte and the
// data. The kind's bits: 0-1 file, directory, symbolic link or file with a mode of its own;
// 2-3 stored, deflate, bzip2 or an unknown method; 4 a wrong CRC-32; 5 a wrong size; 6 made on
// MS-DOS; 7 the UTF-8 flag.
std::vector<ZipEntry> entries_of(std::string_view recipe) {
    std::vector<ZipEntry> entries;
    while (!recipe.empty()) {
        auto kind = static_cast<unsigned char>(take(recipe, 1)[0]);
        std::string mode_bytes = take(recipe, 2) + std::string(2, '\0');
        std::uint32_t mode = static_cast<unsigned char>(mode_bytes[0]) |
                             static_cast<unsigned char>(mode_bytes[1]) << 8;
        std::string name =
            take(recipe, recipe.empty() ? 0 : static_cast<unsigned char>(take(recipe, 1)[0]));
        std::string data =
            take(recipe, recipe.empty() ? 0 : static_cast<unsigned char>(take(recipe, 1)[0]));
        constexpr std::uint16_t methods[] = {zip_stored, zip_deflate, zip_bzip2, 14};
        ZipEntry entry;
        switch (kind & 3) {
            case 0: entry = zip_file_entry(name, data, 0100000 | (mode & 07777)); break;
            case 1: entry = zip_directory(name, 040000 | (mode & 07777)); break;
            case 2: entry = zip_symlink(name, data); break;
            default: entry = zip_file_entry(name, data, mode); break;
        }
        if ((kind & 3) != 2) entry.method = methods[kind >> 2 & 3];
        if (kind & 0x10) entry.crc = mode;
        if (kind & 0x20) entry.size = mode & 0xFF;
        if (kind & 0x40) {
            entry.host = zip_host_msdos;
            entry.external_attributes = mode & 0xFF;
        }
        if (kind & 0x80) entry.flags |= zip_flag_utf8;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    // In TMPDIR when set (scripts/fuzz sets one it removes, as a crash skips the clean-up here);
    // otherwise memory-backed, as each extraction writes files.
    const char* tmpdir = std::getenv("TMPDIR");
    std::string base = tmpdir && *tmpdir               ? tmpdir
                       : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                       : "/tmp";
    std::string pattern = base + "/archive_fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot create", pattern);
    scratch = pattern;
    std::atexit(remove_scratch);
    // A few kilobytes of bzip2 can stand for gigabytes: past 8 MiB a file's writes fail (EFBIG,
    // a failure like a full disk) instead of filling memory.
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

    if (size > 0 && data[0] != 'P') {
        write_zip(archive,
                  entries_of(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)));
    } else {
        int out = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || write(out, data, size) != static_cast<ssize_t>(size) || close(out) != 0)
            fail("cannot write", archive);
    }
    if (mkdir(outer.c_str(), 0700) != 0 || mkdir(destination.c_str(), 0700) != 0)
        fail("cannot create", destination);

    Status extracted = unzip(Fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC)), destination);
    if (!extracted) {
        const Error& error = extracted.error();
        if (error.message.empty() || error.causes.empty() || error.causes.front().empty())
            fail("failure without its reason", error.text());
    }

    if (open_descriptors() != descriptors) fail("descriptor left open", archive);
    const std::string inside = destination + "/";
    walk(
        scratch,
        [&](const std::string& path, const struct stat& status) {
            if (path == archive || path == outer || path == destination) return;
            if (!path.starts_with(inside)) fail("written outside the destination", path);
            if (S_ISLNK(status.st_mode)) fail("symbolic link extracted", path);
            if (is_temporary_name(path)) fail("temporary file left", path);
        },
        false);
    walk(
        outer, [](const std::string&, const struct stat&) {}, true);
    if (rmdir(outer.c_str()) != 0) fail("cannot remove", outer);
    return 0;
}
