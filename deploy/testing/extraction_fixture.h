#pragma once
// What the extraction tests share: extracting an archive file in-process, the tree and the log
// lines it leaves, and a fixture with a scratch directory for the archive and its destination.
#include "archive/extract.h"
#include "program_dir.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace extraction_testing {

Status unzip_file(const std::string& archive, const std::string& destination);

// The error's text, or a note that there was none.
std::string text_of(const Status& status);

// Every path under `root`, relative and sorted, directories marked with a trailing "/".
std::vector<std::string> tree(const std::string& root);

// The permission bits of `path` itself (a symbolic link is not followed).
unsigned permissions(const std::string& path);

// The log lines unzip writes, caught through a logger of our own in place of the default one.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    std::vector<std::string> lines() const;

private:
    std::ostringstream stream_;
};

class Extraction : public ::testing::Test {
protected:
    TempDir scratch;
    std::string archive = scratch / "release.zip";
    std::string destination = scratch / "1.2.0";
    CapturedLog log;

    void SetUp() override;
    std::string out(const std::string& relative) const { return destination + "/" + relative; }
    void extract_archive();
    void extract(const std::vector<ZipEntry>& entries);
    // The text of the error the archive's extraction ends with.
    std::string extraction_error();
};

}  // namespace extraction_testing
