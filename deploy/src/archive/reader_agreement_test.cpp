// The installer's reader against libzip on the same bytes: the archives that real tools wrote
// (the fuzz corpus), hundreds built at random, each of the differences made on purpose.
#include "zip_agreement.h"

#include "program_dir.h"
#include "zip_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;

TEST(ReaderAgreement, ArchivesOfTheCorpusReadAlike) {
    // The corpus is found from this source file's own path, so if the compiler was given a
    // relative path, the test depends on the directory it runs in.
    fs::path corpus = fs::path(__FILE__).parent_path() / "../../fuzz/corpus/archive";
    std::size_t read = 0;
    for (const auto& file : fs::directory_iterator(corpus)) {
        auto differs = reader_disagreement(file.path());
        // The message is evaluated only when the expectation fails, that is, when `differs` holds
        // a value, so dereferencing it here is sound.
        EXPECT_FALSE(differs) << file.path().filename() << ": " << *differs;
        ++read;
    }
    // Without this floor, a corpus directory that had lost its files would pass with nothing
    // compared.
    EXPECT_GT(read, 10u);
}

// An entry of random make: method, name, content, and now and then a flag, a lie or a layout
// that some writer has.
ZipEntry random_entry(std::mt19937_64& random, int index) {
    // Yields 0 to bound - 1; the bound must be above zero.
    auto pick = [&random](int bound) { return static_cast<int>(random() % bound); };
    const char* const names[] = {"a",           "dir/",    "dir/b.txt",
                                 "kestrix-web", "../up",   "/abs",
                                 "x\x01y",      "caf\xe9", "\xe6\x97\xa5\xe6\x9c\xac",
                                 "bad\xff",     "n\0ul"};
    std::string name = names[pick(std::size(names))];
    // Through a `const char*` the name ends at its NUL and arrives as "n"; the explicit length of
    // 4 brings back the bytes behind it.
    if (name == "n") name = std::string("n\0ul", 4);
    // No name in the table ends in a digit, so the index keeps names within one archive distinct.
    // It also means "dir/" becomes, say, "dir/3" and no longer ends in a slash.
    name += std::to_string(index);
    std::string data;
    int length = pick(4) == 0 ? 0 : pick(3000);
    // About a third of the bytes are random, the others run through 'a' to 'g' by position (i = 8
    // gives 'b'), so the content is neither uniform nor pure noise.
    for (int i = 0; i < length; ++i)
        data += static_cast<char>(pick(3) == 0 ? random() : 'a' + i % 7);
    const std::uint16_t methods[] = {zip_stored, zip_deflate, zip_bzip2};
    ZipEntry entry = zip_file_entry(name, data, 0100644, methods[pick(3)]);
    if (pick(4) == 0) entry.flags |= zip_flag_utf8;
    // At most one oddity per entry: 0 to 9 each pick one, and 10 to 13, four draws in fourteen,
    // leave the entry as built.
    switch (pick(14)) {
        case 0: entry.crc = static_cast<std::uint32_t>(random()); break;
        case 1: entry.size = pick(5000); break;
        case 2: entry.descriptor = ZipDescriptor::after_zeros; break;
        case 3: entry.descriptor = ZipDescriptor::after_max_sizes; break;
        case 4: entry.zip64 = true; break;
        case 5: entry.local_name = name + "x"; break;
        case 6: entry.method = 14; break;
        case 7: entry.flags |= zip_flag_encrypted; break;
        case 8: entry.raw_data = data.substr(0, data.size() / 2); break;
        case 9: entry.comment = "comment " + std::to_string(index); break;
        default: break;
    }
    return entry;
}

TEST(ReaderAgreement, RandomArchivesReadAlike) {
    TempDir scratch;
    // The fixed seed gives the same archives on every run, so a reported round can be repeated.
    // Adding, dropping or reordering a draw changes everything generated after it.
    std::mt19937_64 random(34);
    for (int round = 0; round < 1000; ++round) {
        std::string path = scratch / fmt::format("{}.zip", round);
        {
            ZipWriter writer(path);
            int count = static_cast<int>(random() % 6);
            for (int i = 0; i < count; ++i) writer.add(random_entry(random, i));
            // Listing entry 0 again needs an entry 0, hence the check on `count`, which may be 0.
            if (count > 0 && random() % 8 == 0) writer.list(0, "again");  // shared data
            // The text is 4 + 18 = 22 bytes, the length of an end record, and starts with that
            // record's signature, with every other field zero.
            writer.finish(random() % 10 == 0 ? std::string("PK\x05\x06", 4) + std::string(18, '\0')
                                             : "");
        }
        auto differs = reader_disagreement(path);
        EXPECT_FALSE(differs) << "round " << round << ": " << *differs;
        fs::remove(path);
    }
}

// Each difference made on purpose shows on an archive built for it: the two readers' outcomes
// differ, and the list covers it.
TEST(ReaderAgreement, DeliberateDifferencesAreListedAndCovered) {
    TempDir scratch;
    std::string path = scratch / "d.zip";
    auto flagged = [](std::string name) {
        ZipEntry entry = zip_file_entry(std::move(name), "x");
        entry.flags = zip_flag_utf8;
        return entry;
    };
    ZipEntry disagreeing = zip_file_entry("x", "data");
    disagreeing.local_name.emplace(1, 'y');  // not = "y": GCC 12 at -O3 warns falsely of an overlap
    struct Case {
        const char* title;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"flagged, not UTF-8", [&] { write_zip(path, {flagged("bad\xff")}); }},
        {"flagged, a control character", [&] { write_zip(path, {flagged("esc\x1b")}); }},
        {"overlapping entries",
         [&] {
             ZipWriter writer(path);
             writer.add(zip_file_entry("a", "shared"));
             writer.list(0, "b");
             writer.finish();
         }},
        {"a local header that disagrees", [&] { write_zip(path, {disagreeing}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // All cases share one path, so each must write its archive before either reader runs.
        c.write();
        ReadArchive ours = read_with_installer(path);
        ReadArchive theirs = read_with_libzip(path, SIZE_MAX);
        // Only whether each reader refused is compared, not its wording; the entries must match in
        // full.
        bool same = ours.refusal.has_value() == theirs.refusal.has_value() &&
                    ours.entries == theirs.entries;
        EXPECT_FALSE(same);
        // Together with the check above, this fails if a difference is no longer excused, while
        // the other fails once the readers have come to agree and the excuse is stale.
        EXPECT_FALSE(reader_disagreement(path));
    }
}

}  // namespace
