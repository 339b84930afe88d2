/*
 * Reads one archive twice, with the installer's own parsing code and with libzip, brings both
 * results into the same ReadArchive form and reports the first difference that no listed reason
 * covers. The installer reads first, and where it stops bounds how far libzip goes; a separate
 * pass over the raw bytes then collects the facts that can explain a difference. Those facts and
 * the installer's refusal texts select a reason, so the texts are part of the logic: rewording one
 * changes which differences are excused.
 */
#include "zip_agreement.h"

#include "archive/central_directory.h"
#include "archive/end_record.h"
#include "archive/entry_data.h"
#include "archive/entry_layout.h"
#include "archive/zip_format.h"
#include "util/fd.h"
#include "util/file_io.h"

#include <bzlib.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace {

// Data past this is not compared: a few bytes of bzip2 may stand for gigabytes.
constexpr std::uint64_t compared_size = 16 << 20;
// Both readers give this same refusal, so an oversized entry has no data on either side and counts
// as agreement. On the installer's side it also ends the reading, as any refusal does.
constexpr const char* not_compared = "(too large to compare)";

// Keeps the length and changes only NUL bytes, so "a\0b" compares as "a b".
std::string shown_name(std::string_view raw) {
    std::string name(raw);
    std::replace(name.begin(), name.end(), '\0', ' ');
    return name;
}

// Both readers ask this before decoding, so an entry with some other method is refused alike by
// each, even where libzip could decode it.
bool supported_method(std::uint64_t method) {
    return method == method_stored || method == method_deflate || method == method_bzip2;
}

// Whether zlib (deflate) or libbz2 (bzip2), readers other than the installer's, find the end of
// the stream within `stored`.
bool stream_ends(std::uint16_t method, std::string& stored) {
    // Scratch space that is overwritten on each pass: only the final result code matters, not the
    // decoded bytes.
    std::string out(64 * 1024, '\0');
    if (method == method_deflate) {
        z_stream z{};
        // Negative window bits select raw deflate without a zlib header or checksum, which is how
        // ZIP stores it.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
        z.next_in = reinterpret_cast<Bytef*>(stored.data());
        z.avail_in = static_cast<uInt>(stored.size());
        int result = Z_OK;
        // A stream cut short ends the loop too: with no input left inflate can make no progress
        // and returns Z_BUF_ERROR, which is neither Z_OK nor Z_STREAM_END.
        while (result == Z_OK) {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            result = inflate(&z, Z_NO_FLUSH);
        }
        inflateEnd(&z);
        return result == Z_STREAM_END;
    }
    bz_stream b{};
    if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return false;
    b.next_in = stored.data();
    b.avail_in = static_cast<unsigned>(stored.size());
    int result = BZ_OK;
    // Unlike inflate, libbz2 can go on returning BZ_OK with no input left, so the loop has its own
    // stop: all input taken and room left in the output. The zeroed avail_out lets the first pass
    // run even when `stored` is empty.
    while (result == BZ_OK && (b.avail_in > 0 || b.avail_out == 0)) {
        b.next_out = out.data();
        b.avail_out = static_cast<unsigned>(out.size());
        result = BZ2_bzDecompress(&b);
    }
    BZ2_bzDecompressEnd(&b);
    return result == BZ_STREAM_END;
}

// What the reasons below go by: facts of the archive's own bytes, read as the installer reads it.
struct Facts {
    bool several_end_records = false;
    // Set when lacks_zip64_value is true for at least one central record read.
    bool plain_max_value = false;
    bool comment_past_end = false;  // an end record's comment runs past the end of the file
    bool malformed_extra = false;   // a central extra field whose lengths do not add up  // a size
                                    // or offset of 0xFFFFFFFF that no ZIP64 field holds
    bool flagged_text_libzip_refuses = false;  // a name or comment flagged UTF-8
    // Holds one element for each central record read, in directory order, so an entry's index
    // selects its own; it is shorter than the directory when reading stops early.
    std::vector<bool> unicode_path;            // an entry's name that libzip replaces
};

// Whether libzip, given flag bit 11, takes `text` (valid UTF-8 without control characters).
bool libzip_takes_flagged(std::string_view text) {
    // Steps from lead byte to lead byte. Control characters below 0x20 are refused, tab and
    // newline included, but a NUL passes.
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 && byte != 0) return false;
        // The lead byte gives the sequence's length: 0xE2 means 3 bytes, while a stray
        // continuation byte such as 0x85 gives 0 and is refused below.
        std::size_t length = byte < 0x80    ? 1
                             : byte >= 0xF0 ? 4
                             : byte >= 0xE0 ? 3
                             : byte >= 0xC0 ? 2
                                            : 0;
        // Refuses a sequence cut off by the end of the text before its continuation bytes are
        // looked at, which keeps the next loop inside `text`.
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

// Each early return keeps the facts found so far and leaves the rest at their defaults, so an
// archive without a usable end record still reports what the scan of its tail found.
Facts facts_of(const std::string& path) {
    Facts facts;
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!fd || fstat(fd.get(), &status) != 0) return facts;
    auto size = static_cast<std::uint64_t>(status.st_size);
    // The longest comment (65535 bytes), the end record (22) and a ZIP64 locator (20) make 65577
    // bytes. A smaller file is read whole, and the minimum keeps the read offset below from
    // wrapping under zero.
    std::string bytes(std::min<std::uint64_t>(size, 0xFFFF + 22 + 20), '\0');
    if (read_at(fd.get(), size - bytes.size(), bytes.data(), bytes.size()) < 0) return facts;
    std::string_view tail = bytes;
    std::size_t signatures = 0;
    // Counts each occurrence of the signature, including one inside a comment; none is checked for
    // being a real end record here.
    for (std::size_t at = tail.find("PK\x05\x06"); at != std::string_view::npos;
         at = tail.find("PK\x05\x06", at + 1)) {
        ++signatures;
        // Once true it stays true for later candidates. The first test makes sure that the length
        // at bytes 20 and 21 lies within the tail. With a record at 0 in a 22-byte tail and a
        // comment length of 5, 27 > 22 sets it.
        facts.comment_past_end = facts.comment_past_end ||
                                 (at + 22 <= tail.size() &&
                                  at + 22 + little_endian(tail.data() + at + 20, 2) > tail.size());
    }
    facts.several_end_records = signatures > 1;
    auto end = find_archive_end(fd.get());
    if (!end) return facts;
    CentralDirectoryReader records(fd.get(), end->directory);
    CentralRecord record;
    while (records.next(record)) {
        if (record.flags & 0x0800)
            facts.flagged_text_libzip_refuses = facts.flagged_text_libzip_refuses ||
                                                !libzip_takes_flagged(record.name) ||
                                                !libzip_takes_flagged(record.comment);
        // Pushed for every record, found or not, so that positions keep matching entry indexes.
        facts.unicode_path.push_back(find_extra_field(record.extra, 0x7075).has_value());
        facts.plain_max_value = facts.plain_max_value || record.lacks_zip64_value;
        std::string_view extra = record.extra;
        // Peels off whole fields, each a 2-byte id, a 2-byte length and the data; what is left
        // over marks the extra as malformed. In 9 bytes whose first field declares 2, 6 are
        // removed and 3 remain. The size test comes first so that the subtraction cannot wrap.
        while (extra.size() >= 4 && little_endian(extra.data() + 2, 2) <= extra.size() - 4)
            extra.remove_prefix(4 + little_endian(extra.data() + 2, 2));
        facts.malformed_extra = facts.malformed_extra || !extra.empty();
    }
    return facts;
}

// covering_reason picks these by position, so inserting or moving one means changing the numbers
// there as well.
const char* const reasons[] = {
    "a name or comment flagged UTF-8 that is not, or holds control characters: libzip refuses "
    "the whole archive, unzip extracts it; the installer gives U+FFFD for each invalid subpart "
    "and writes control characters as they are",
    "several end records in the file's last 64 KiB: the installer takes the first from the end "
    "whose directory checks out, those reaching the file's end first, at a bounded cost; libzip "
    "weighs them its own way, or refuses them",
    "entries whose stored bytes overlap: the installer refuses the archive before writing "
    "anything (a few kilobytes would write any amount), libzip reads each",
    "a local header that disagrees with the central record (method, CRC-32, sizes, name): the "
    "installer refuses the entry, as a reader that goes by local headers would see other files; "
    "libzip goes by the central record, or refuses the whole archive",
    "a damaged local header, or data that would run into the central directory: the installer "
    "refuses the entry when it reaches it, libzip may read what it finds or refuse the whole "
    "archive",
    "a size or offset of 0xFFFFFFFF without ZIP64: a value where the local header agrees, as "
    "unzip and libarchive take it (Info-ZIP's zip, bsdtar and CPack write a file of 4 GiB less a "
    "byte so), the archive refused where it does not; libzip refuses the archive",
    "an Info-ZIP Unicode Path field (0x7075): libzip shows its name, the installer the entry's own",
    "an entry of another size than declared: both refuse it, the installer before that size is "
    "passed, libzip at the end, with other words",
    "an empty entry whose CRC-32 is not that of no data: the installer refuses it, as unzip does; "
    "libzip does not check it",
    "an end record whose comment runs past the end of the file: the installer reads the archive, "
    "as unzip does (with a warning); libzip refuses it",
    "a central extra field whose lengths do not add up: libzip refuses the whole archive; the "
    "installer reads no field but ZIP64's (one cut short is none), as unzip reads such archives",
    "a deflate or bzip2 stream that does not end within the entry's stored bytes (zlib and libbz2 "
    "find no end either): the installer refuses it as damaged; libzip takes what it decoded when "
    "its size and CRC-32 come out right",
};

// The reason that covers a difference, by the first entry the two differ on (`index`, or none
// for the archive as a whole).
const char* covering_reason(const Facts& facts, const ReadArchive& ours,
                            std::optional<std::size_t> index) {
    // For the archive as a whole, what the installer refused there, or the entry it stopped at.
    auto our_refusal = [&]() -> std::string {
        // The installer stops at its first refused entry, so the last entry is the one it stopped
        // at; its refusal is empty when every entry was read.
        if (!index && !ours.refusal && !ours.entries.empty()) return ours.entries.back().refusal;
        if (!index) return ours.refusal.value_or("");
        return *index < ours.entries.size() ? ours.entries[*index].refusal : "";
    }();
    // libzip refuses these archives as a whole, or lists other entries.
    if (!index && facts.flagged_text_libzip_refuses) return reasons[0];
    // The caller only tests the result for null, so the order of these checks decides which reason
    // is returned, not whether the difference is excused.
    if (!index && facts.several_end_records) return reasons[1];
    if (!index && facts.comment_past_end) return reasons[9];
    if (our_refusal.find("overlap") != std::string::npos) return reasons[2];
    // libzip checks where every entry lies when it opens the archive, the installer each entry
    // when it reaches it: libzip may refuse an archive for an entry the installer never reaches.
    std::string damaged = index ? our_refusal : ours.damaged_header;
    // Matches by prefix, so whatever detail follows these words is covered too; "Damaged local
    // header" below has to match in full.
    if (our_refusal.starts_with("Local header disagrees") ||
        (!index && damaged.starts_with("Local header disagrees")))
        return reasons[3];
    if (our_refusal == "Damaged local header" || (!index && damaged == "Damaged local header"))
        return reasons[4];
    if (our_refusal.find("0xFFFFFFFF") != std::string::npos || (!index && facts.plain_max_value))
        return reasons[5];
    if (index && *index < facts.unicode_path.size() && facts.unicode_path[*index])
        return reasons[6];
    if (our_refusal.starts_with("Data ")) return reasons[7];
    // A wrong CRC-32 is excused only for an entry of size 0; on an entry with data it falls
    // through and can be reported. A non-empty refusal together with an index came from that very
    // entry, so the indexing is in range.
    if (our_refusal == "CRC error" && index && ours.entries[*index].size == 0) return reasons[8];
    if (!index && facts.malformed_extra) return reasons[10];
    if (index && *index < ours.entries.size() && ours.entries[*index].stream_unended)
        return reasons[11];
    // Null means that nothing listed covers the difference, and the caller reports it.
    return nullptr;
}

}  // namespace

const std::vector<std::string>& deliberate_differences() {
    // Copied from the array on the first call and kept for the rest of the program, so the
    // returned reference stays valid.
    static const std::vector<std::string> listed(std::begin(reasons), std::end(reasons));
    return listed;
}

// Works in stages: find the end record, check the layout of all entries, then decode entry by
// entry. A failure in the first two refuses the archive as a whole.
ReadArchive read_with_installer(const std::string& path) {
    ReadArchive read;
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto end = find_archive_end(fd.get());
    if (!end) {
        // The first cause becomes the refusal, here and below; covering_reason compares against
        // that text.
        read.refusal = end.error().causes.front();
        return read;
    }
    // Has two kinds of outcome. An error refuses the archive before any entry is read; a success
    // may still name one damaged entry, which is refused only when the loop reaches its index.
    auto damaged = check_entry_layout(fd.get(), end->directory);
    if (!damaged) {
        read.refusal = damaged.error().causes.front();
        return read;
    }
    // Kept even when the loop stops before that entry, since libzip may refuse the whole archive
    // because of it.
    if (*damaged) read.damaged_header = (*damaged)->cause;
    ArchiveFile file(fd.get());
    EntryReader reader;
    CentralDirectoryReader records(fd.get(), end->directory);
    CentralRecord record;
    // Goes by the declared count and not by where the records run out, so a directory with fewer
    // records than declared is refused as a whole.
    for (std::uint64_t index = 0; index < end->directory.count; ++index) {
        if (!records.next(record)) {
            read.refusal = "Zip archive inconsistent";
            return read;
        }
        ReadEntry entry{shown_name(record.name), record.size, std::nullopt, "", false};
        // The order of these tests picks the text when several apply: an entry that is both
        // encrypted and damaged is recorded as encrypted.
        if (record.flags & 0x0001) {
            entry.refusal = "Password required to decrypt file";
        } else if (!supported_method(record.method)) {
            entry.refusal = "Compression method not supported";
        } else if (*damaged && (*damaged)->index == index) {
            entry.refusal = (*damaged)->cause;
        } else if (record.size > compared_size) {
            entry.refusal = not_compared;
        } else {
            // Collected on the side and moved into the entry only on success, so bytes decoded
            // before a failure are dropped.
            std::string data;
            auto stored = stored_data(file, index, entry.name, record);
            Status copied = stored ? reader.copy(file, index, entry.name, *stored,
                                                 [&data](const char* bytes, std::size_t length) {
                                                     data.append(bytes, length);
                                                     return Status{};
                                                 })
                                   : Status(stored.error());
            if (copied)
                entry.data = std::move(data);
            else
                entry.refusal = copied.error().causes.front();
            // Second opinion on a stream the installer called invalid. The stored size is limited
            // because the raw bytes are held in memory at once, and a short read leaves the flag
            // false, so the difference is not excused.
            if (!copied && stored && entry.refusal == "Compressed data invalid" &&
                stored->compressed_size <= compared_size) {
                std::string raw(stored->compressed_size, '\0');
                auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
                entry.stream_unended = file.read(stored->offset, bytes, raw.size()) ==
                                           static_cast<std::int64_t>(raw.size()) &&
                                       !stream_ends(stored->method, raw);
            }
        }
        // The refused entry is still added before the loop ends: a last entry without data is how
        // reader_disagreement knows that reading stopped early.
        bool refused = !entry.data;
        read.entries.push_back(std::move(entry));
        if (refused) break;
    }
    return read;
}

// Goes on past a refused entry, unlike the installer's reader, and ends at `limit`, at the last
// entry or at one that cannot be looked up.
ReadArchive read_with_libzip(const std::string& path, std::size_t limit) {
    ReadArchive read;
    int code = 0;
    zip_t* opened = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (opened == nullptr) {
        // No archive handle exists after a failed open, so the message is made from the code. It
        // is copied into `refusal` before zip_error_fini releases the error's memory.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        read.refusal = zip_error_strerror(&error);
        zip_error_fini(&error);
        return read;
    }
    // zip_discard closes the archive without writing anything, on whichever path the function
    // returns.
    std::unique_ptr<zip_t, void (*)(zip_t*)> archive(opened, zip_discard);
    auto count = static_cast<std::uint64_t>(zip_get_num_entries(opened, 0));
    for (std::uint64_t index = 0; index < count && index < limit; ++index) {
        zip_stat_t stat;
        // ZIP_FL_ENC_RAW asks for the name's bytes unconverted, to match the raw names the
        // installer gives.
        if (zip_stat_index(opened, index, ZIP_FL_ENC_RAW, &stat) != 0) {
            read.entries.push_back({"", 0, std::nullopt, zip_strerror(opened), false});
            break;
        }
        ReadEntry entry{stat.name ? stat.name : "", stat.size, std::nullopt, "", false};
        if (stat.encryption_method != ZIP_EM_NONE) {
            entry.refusal = "Password required to decrypt file";
        } else if (!supported_method(stat.comp_method)) {
            entry.refusal = "Compression method not supported";
        } else if (stat.size > compared_size) {
            entry.refusal = not_compared;
        } else if (zip_file_t* file = zip_fopen_index(opened, index, 0); file == nullptr) {
            entry.refusal = zip_strerror(opened);
        } else {
            std::string data;
            char buffer[64 * 1024];
            zip_int64_t n;
            // The size check above went by the declared size; this one bounds what is really
            // decoded. At most one buffer goes beyond the limit, 16 MiB + 64 KiB, and such data is
            // then not compared.
            while ((n = zip_fread(file, buffer, sizeof buffer)) > 0 && data.size() <= compared_size)
                data.append(buffer, static_cast<std::size_t>(n));
            if (n < 0 || data.size() > compared_size)
                entry.refusal = n < 0 ? zip_file_strerror(file) : not_compared;
            else
                entry.data = std::move(data);
            // Comes after the error text has been copied, as zip_file_strerror's string belongs to
            // the open file.
            zip_fclose(file);
        }
        read.entries.push_back(std::move(entry));
    }
    // Marks that entries were left out. When the installer stopped at the third of ten, three
    // entries and this marker are returned, and the comparison ends at the third.
    if (count > limit)
        read.entries.push_back({"(more entries)", 0, std::nullopt, "(not read)", false});
    return read;
}

std::optional<std::string> reader_disagreement(const std::string& path) {
    ReadArchive ours = read_with_installer(path);
    // Takes effect only when `stopped` is true; otherwise libzip reads the whole archive.
    std::size_t limit = ours.refusal ? 0 : ours.entries.size();
    bool stopped = !ours.refusal && !ours.entries.empty() && !ours.entries.back().data;
    // Past the entries the installer read there is nothing to compare, unless it read them all.
    ReadArchive theirs = read_with_libzip(path, stopped ? limit : SIZE_MAX);
    Facts facts = facts_of(path);
    // Turns a difference into the final answer: nothing when a reason covers it, otherwise the
    // description.
    auto unless_deliberate = [&](std::optional<std::size_t> index,
                                 std::string what) -> std::optional<std::string> {
        if (covering_reason(facts, ours, index)) return std::nullopt;
        return what;
    };
    // Refused as a whole by one, at its first entry by the other: neither reads anything.
    auto refuses_first = [](const ReadArchive& read) {
        return !read.refusal && !read.entries.empty() && !read.entries.front().data;
    };
    if ((ours.refusal && refuses_first(theirs)) || (theirs.refusal && refuses_first(ours)))
        return std::nullopt;
    if (ours.refusal || theirs.refusal) {
        // The two wordings are not compared: refusing the archive is agreement enough.
        if (ours.refusal && theirs.refusal) return std::nullopt;
        return unless_deliberate(std::nullopt, fmt::format("the installer: {}; libzip: {}",
                                                           ours.refusal.value_or("reads it"),
                                                           theirs.refusal.value_or("reads it")));
    }
    // A shorter list is expected after an early stop, so the counts are compared only when the
    // installer got to the end.
    if (ours.entries.size() != theirs.entries.size() && !stopped)
        return unless_deliberate(std::nullopt,
                                 fmt::format("the installer lists {} entries, libzip {}",
                                             ours.entries.size(), theirs.entries.size()));
    for (std::size_t i = 0; i < ours.entries.size() && i < theirs.entries.size(); ++i) {
        const ReadEntry& a = ours.entries[i];
        const ReadEntry& b = theirs.entries[i];
        // Describes only the first property that differs, in the order name, size, readable or
        // not, data. Two refusals of the same entry agree whatever their words.
        std::string what;
        if (a.name != b.name)
            what = fmt::format("names '{}' and '{}'", a.name, b.name);
        else if (a.size != b.size)
            what = fmt::format("sizes {} and {}", a.size, b.size);
        else if (a.data.has_value() != b.data.has_value())
            what = fmt::format("the installer: {}; libzip: {}", a.data ? "reads it" : a.refusal,
                               b.data ? "reads it" : b.refusal);
        else if (a.data != b.data)
            what = "the data";
        // The first differing entry settles the answer: when a reason covers it, later entries are
        // not looked at.
        if (!what.empty()) return unless_deliberate(i, fmt::format("entry {}: {}", i, what));
    }
    return std::nullopt;
}
