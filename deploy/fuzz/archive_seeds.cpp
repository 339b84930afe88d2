// Writes the archive target's seed corpus: small archives of the kinds the extraction tests build,
// one per file in the directory given. Run again after a change to the archive writer:
//   build-fuzz/deploy/fuzz/archive_seeds deploy/fuzz/corpus/archive
// The corpus also holds archives that real tools wrote, which this program does not write:
// tool-bsdtar (libarchive, byte for byte what CMake's and so CPack's ZIP writer gives),
// tool-infozip, tool-infozip-pipe (Info-ZIP zip to a pipe, one file from standard input) and
// tool-python-stream (Python's zipfile to a stream).
#include "zip_builder.h"

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: archive_seeds DIRECTORY\n", stderr);
        return 2;
    }
    std::string directory = argv[1];
    ZipEntry msdos = zip_file_entry("README.TXT", "read me", 0, zip_stored);
    msdos.host = zip_host_msdos;
    msdos.external_attributes = 0x01;  // read-only
    ZipEntry utf8 = zip_file_entry("日本/文件.txt", "2");
    utf8.flags = zip_flag_utf8;
    ZipEntry wrong_crc = zip_file_entry("kestrix-web", "#!/bin/sh\n", 0100755);
    wrong_crc.crc = 0;
    ZipEntry encrypted = zip_file_entry("secret", "x", 0100644, zip_stored);
    encrypted.flags = zip_flag_encrypted;
    ZipEntry lying_size = zip_file_entry("big", std::string(300, 'a'));
    lying_size.size = 3;
    ZipEntry unknown_method = zip_file_entry("lzma", "x", 0100644, 14);
    ZipEntry commented = zip_file_entry("notes", "n", 0100644, zip_stored);
    commented.comment = "entry comment";
    ZipEntry described = zip_file_entry("described", std::string(64, 'd') + "end");
    described.descriptor = ZipDescriptor::after_max_sizes;
    ZipEntry zeros = zip_file_entry("zeros", "z", 0100644, zip_stored);
    zeros.descriptor = ZipDescriptor::after_zeros;
    ZipEntry renamed = zip_file_entry("renamed", "r");
    renamed.local_name = "local-name";
    // An Info-ZIP Unicode Path field naming another file; the raw name is the one to use.
    ZipEntry unicode_path = zip_file_entry("safe.txt", "u");
    auto name_crc = crc32(0, reinterpret_cast<const Bytef*>("safe.txt"), 8);
    std::string field(1, '\x01');  // version 1, the CRC-32 of the name, the other name
    for (int i = 0; i < 4; ++i) field += static_cast<char>(name_crc >> (8 * i));
    unicode_path.extra = zip_extra_field(0x7075, field + "../escaped.txt");

    const std::vector<std::pair<std::string, std::vector<ZipEntry>>> seeds = {
        {"every-method",
         {zip_file_entry("stored", "stored data", 0100644, zip_stored),
          zip_file_entry("deflated", std::string(64, 'd') + "end", 0100755, zip_deflate),
          zip_file_entry("bzipped", std::string(64, 'b') + "end", 0100644, zip_bzip2)}},
        {"release-tree",
         {zip_directory("assets/"), zip_directory("assets/css/", 040700),
          zip_file_entry("assets/app.js", "js"),
          zip_file_entry("kestrix-web", "#!/bin/sh\n", 0104755), msdos, utf8, commented}},
        {"symlink-then-directory",
         {zip_symlink("current", "/etc"), zip_file_entry("current/passwd", "x"),
          zip_directory("link/"), zip_symlink("link", "..")}},
        {"hostile-names",
         {zip_file_entry("../x", "up"), zip_file_entry("/tmp/absolute", "abs"),
          zip_file_entry("a/../../x", "up twice"), zip_file_entry(std::string("x\0.txt", 6), "nul"),
          zip_file_entry("a/../x", "inside"), zip_file_entry("./bin/kestrix-web", "dot"),
          zip_file_entry("a/..", "the destination")}},
        {"damaged",
         {zip_file_entry("before", "kept"), wrong_crc, lying_size, encrypted, unknown_method}},
        {"empty", {}},
        {"descriptors-and-local-names", {described, zeros, renamed, unicode_path}},
    };
    for (const auto& [name, entries] : seeds) write_zip(directory + "/" + name, entries);
    // One entry listed twice: two entries over the same data.
    ZipWriter twice(directory + "/listed-twice");
    twice.add(zip_file_entry("kestrix-web", "#!/bin/sh\n", 0100755));
    twice.list(0, "kestrix-web");
    twice.list(0, "other");
    twice.finish();
    write_zip(directory + "/comment-with-end-signature", {zip_file_entry("x", "1")},
              std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    // Copies of the end record in the comment, each naming the directory.
    write_zip(directory + "/end-record-copies", {zip_file_entry("x", "1"), zip_directory("d/")});
    append_end_record_copies(directory + "/end-record-copies", 40);
    // Names flagged UTF-8 that libzip lets through though invalid, and a size that says a ZIP64
    // field holds it.
    ZipEntry overlong = zip_file_entry(
        "a\xc0\xaf"
        "b",
        "1");
    ZipEntry surrogate = zip_file_entry("\xed\xa0\x80/x", "2");
    overlong.flags = surrogate.flags = zip_flag_utf8;
    ZipEntry no_zip64_field = zip_file_entry("huge", "3");
    no_zip64_field.size = 0xFFFFFFFF;
    write_zip(directory + "/invalid-utf8-names", {overlong, surrogate});
    write_zip(directory + "/size-without-zip64-field", {zip_file_entry("x", "1"), no_zip64_field});
    return 0;
}
