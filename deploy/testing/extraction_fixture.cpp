/*
 * Runs the extractor in-process on an archive file and gathers what a test checks afterwards: the
 * status as text, the resulting tree, permission bits and log lines. The fixture's log member
 * swaps spdlog's default logger while the fixture is constructed, SetUp then makes the destination
 * directory, and the extract methods unpack into it.
 */
#include "extraction_fixture.h"

#include <fcntl.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace extraction_testing {

namespace fs = std::filesystem;

Status unzip_file(const std::string& archive, const std::string& destination) {
    return unzip(Fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC)), destination);
}

std::string text_of(const Status& status) {
    return status ? "(no failure)" : status.error().text();
}

std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string path = fs::relative(entry.path(), root).string();
        // is_directory follows a symbolic link, so the second condition keeps a link to a
        // directory from being marked as a directory.
        paths.push_back(entry.is_directory() && !entry.is_symlink() ? path + "/" : path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

unsigned permissions(const std::string& path) {
    struct stat status;
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

CapturedLog::CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // The message alone, without time or level, so that tests can compare whole lines.
    sink->set_pattern("%v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
}

CapturedLog::~CapturedLog() {
    // The old logger's sink refers to stream_, which is about to be destroyed. A logger without
    // sinks takes its place, so later log calls do not write into a dead stream.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("silent"));
}

std::vector<std::string> CapturedLog::lines() const {
    std::vector<std::string> result;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

void Extraction::SetUp() {
    fs::create_directory(destination);
}

void Extraction::extract_archive() {
    Status extracted = unzip_file(archive, destination);
    // On failure this returns from extract_archive alone: the test that called it runs on with the
    // failure recorded.
    ASSERT_TRUE(extracted) << extracted.error().text();
}

void Extraction::extract(const std::vector<ZipEntry>& entries) {
    write_zip(archive, entries);
    extract_archive();
}

std::string Extraction::extraction_error() {
    return text_of(unzip_file(archive, destination));
}

}  // namespace extraction_testing
