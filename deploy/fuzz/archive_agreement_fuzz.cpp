// The installer's reader of ZIP archives against libzip on arbitrary bytes: each input is written
// to a file and read both ways; they must agree on the entries (names, sizes, data) and on what
// they refuse, unless the difference is one the installer makes on purpose
// (testing/zip_agreement.h lists those, each with its reason).
#include "zip_agreement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string archive;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string base = tmpdir && *tmpdir ? tmpdir : "/tmp";
    std::string pattern = base + "/archive_agreement_fuzz.XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    archive = pattern;
    std::atexit([] { unlink(archive.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int out = open(archive.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0 || write(out, data, size) != static_cast<ssize_t>(size) || close(out) != 0)
        std::abort();
    if (auto differs = reader_disagreement(archive)) {
        std::fprintf(stderr, "archive_agreement_fuzz: the readers differ: %s\n", differs->c_str());
        std::abort();
    }
    return 0;
}
