/*
 * Writes ZIP archives field by field, either consistent or with the contradictions that a ZipEntry
 * asks for. For each entry ZipWriter streams a local header with placeholders and then the
 * content, goes back to patch the header, and keeps a central record in memory; finishing writes
 * those records and the end record and closes the file. Its running offset starts at the placement
 * given to the constructor, so recorded offsets may be larger than positions in the file. A
 * separate function alters a finished archive in place by multiplying its end record.
 */
#include "zip_builder.h"

#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// Bounds how much content is held at a time, and fits the 32-bit counters of zlib and libbz2.
constexpr std::size_t chunk_size = 1 << 20;
// 2024-01-01 00:00:00 in MS-DOS form, for every entry: the output must not depend on the clock.
constexpr std::uint16_t dos_time = 0;
// Years since 1980 from bit 9, the month from bit 5, the day below: 44 * 512 + 32 + 1 = 0x5821.
constexpr std::uint16_t dos_date = ((2024 - 1980) << 9) | (1 << 5) | 1;
// Both the largest value of a 32-bit field and the mark that the real value is in a ZIP64 field.
constexpr std::uint32_t max32 = 0xFFFFFFFF;

// Writes the low byte first on any host and drops bits above 16: 0x12345 becomes 45 23.
void le16(std::string& out, std::uint64_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}
// Signatures written this way come out in file order: 0x04034b50 gives 50 4b 03 04, "PK" and two
// numbers.
void le32(std::string& out, std::uint64_t value) {
    le16(out, value & 0xFFFF);
    le16(out, (value >> 16) & 0xFFFF);
}
void le64(std::string& out, std::uint64_t value) {
    le32(out, value & max32);
    le32(out, value >> 32);
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("zip builder: " + what);
}

// Hands out an entry's content chunk by chunk, from its string or its content function.
class ContentReader {
public:
    explicit ContentReader(const ZipEntry& entry) : entry_(entry) {}
    std::size_t next(char* buffer, std::size_t capacity) {
        // A content function takes precedence over `data`. From either source, 0 bytes means the
        // end, which is what ends the loop in put_compressed.
        if (entry_.content) return entry_.content(buffer, capacity);
        std::size_t n = std::min(capacity, entry_.data.size() - position_);
        std::memcpy(buffer, entry_.data.data() + position_, n);
        position_ += n;
        return n;
    }

private:
    // Held by reference, so the entry must outlive the reader.
    const ZipEntry& entry_;
    std::size_t position_ = 0;
};

}  // namespace

ZipEntry zip_file_entry(std::string name, std::string data, std::uint32_t mode,
                        std::uint16_t method) {
    ZipEntry entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    entry.method = method;
    // The Unix mode goes in the upper 16 bits: 0100644 becomes 0x81A40000.
    entry.external_attributes = mode << 16;
    return entry;
}

// The length counts the data without this 4-byte header: id 1 with 16 bytes of data starts 01 00
// 10 00.
std::string zip_extra_field(std::uint16_t id, const std::string& data) {
    std::string field;
    le16(field, id);
    le16(field, data.size());
    return field + data;
}

// The name is used as given; no trailing slash is added.
ZipEntry zip_directory(std::string name, std::uint32_t mode) {
    ZipEntry entry = zip_file_entry(std::move(name), "", mode, zip_stored);
    entry.external_attributes |= 0x10;  // the MS-DOS directory bit, as Info-ZIP writes it
    return entry;
}

ZipEntry zip_symlink(std::string name, std::string target) {
    // The file type bits 0120000 make it a symbolic link, and the target path is the entry's
    // content.
    return zip_file_entry(std::move(name), std::move(target), 0120777, zip_stored);
}

ZipContent file_content(const std::string& path) {
    // Copies of the returned function share this one FILE and its position, so the content can be
    // read through once; another pass gets 0 bytes at once. The deleter checks for null because
    // shared_ptr calls it for a null pointer as well.
    auto file = std::shared_ptr<std::FILE>(std::fopen(path.c_str(), "rb"), [](std::FILE* f) {
        if (f) std::fclose(f);
    });
    if (!file) fail("cannot open " + path);
    return [file, path](char* buffer, std::size_t capacity) {
        std::size_t n = std::fread(buffer, 1, capacity, file.get());
        // fread returns 0 both at the end and on an error. Bytes read before an error are handed
        // out first, and the next call that gets none throws.
        if (n == 0 && std::ferror(file.get())) fail("cannot read " + path);
        return n;
    };
}

ZipWriter::ZipWriter(const std::string& path, std::uint64_t placed_at)
    : path_(path), placed_at_(placed_at), offset_(placed_at), chunk_(chunk_size) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) fail("cannot create " + path);
}

// finish sets file_ to null, so this closes only a writer that was abandoned, whose file then has
// no end record.
ZipWriter::~ZipWriter() {
    if (file_) std::fclose(file_);
}

// Everything but the header patches goes through here, which keeps offset_ in step with the end of
// the file.
void ZipWriter::put(const void* bytes, std::size_t length) {
    if (length && std::fwrite(bytes, 1, length, file_) != length) fail("cannot write " + path_);
    offset_ += length;
}

void ZipWriter::put_compressed(const ZipEntry& entry, std::uint32_t& crc, std::uint64_t& size,
                               std::uint64_t& compressed_size) {
    ContentReader reader(entry);
    std::uint64_t start = offset_;
    // With raw_data the content is still read through for its CRC-32 and size, but the raw bytes
    // are what gets written. The headers thus describe the content while the stored stream can be
    // anything.
    bool raw = entry.raw_data.has_value();
    bool deflating = !raw && entry.method == zip_deflate;
    bool bzip2 = !raw && entry.method == zip_bzip2;
    std::vector<char> out(deflating || bzip2 ? chunk_size : 0);

    z_stream z{};
    bz_stream bz{};
    // Window bits of -15 give raw deflate, without the zlib header and trailer that ZIP does not
    // use.
    if (deflating && deflateInit2(&z, entry.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("deflateInit2");
    if (bzip2 && BZ2_bzCompressInit(&bz, 9, 0, 0) != BZ_OK) fail("BZ2_bzCompressInit");

    crc = 0;
    size = 0;
    bool end = false;
    while (!end) {
        std::size_t n = reader.next(chunk_.data(), chunk_.size());
        // The end shows only as an empty chunk, so a last pass with no input finishes the stream.
        // An empty entry gets that pass too, and deflate then stores 2 bytes for it.
        end = n == 0;
        crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<Bytef*>(chunk_.data()), n));
        size += n;
        if (deflating) {
            z.next_in = reinterpret_cast<Bytef*>(chunk_.data());
            z.avail_in = static_cast<uInt>(n);
            int result;
            // A full output buffer means that more may be waiting, so the call is repeated; on the
            // last pass it also repeats until the stream has ended.
            do {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                result = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
                // Z_BUF_ERROR is let through: it only says there was nothing to do, as when the
                // previous call exactly filled the buffer.
                if (result == Z_STREAM_ERROR) fail("deflate");
                put(out.data(), out.size() - z.avail_out);
            } while (z.avail_out == 0 || (end && result != Z_STREAM_END));
        } else if (bzip2) {
            bz.next_in = chunk_.data();
            bz.avail_in = static_cast<unsigned>(n);
            int result;
            do {
                bz.next_out = out.data();
                bz.avail_out = static_cast<unsigned>(out.size());
                result = BZ2_bzCompress(&bz, end ? BZ_FINISH : BZ_RUN);
                // libbz2 reports errors as negative codes; BZ_RUN_OK and its like are positive.
                if (result < 0) fail("BZ2_bzCompress");
                put(out.data(), out.size() - bz.avail_out);
            } while (bz.avail_out == 0 || (end && result != BZ_STREAM_END));
        } else if (!raw) {
            // Content of any other method number is written unchanged, so an entry may name a
            // method that the builder cannot compress with.
            put(chunk_.data(), n);
        }
    }
    if (deflating) deflateEnd(&z);
    if (bzip2) BZ2_bzCompressEnd(&bz);
    if (raw) put(entry.raw_data->data(), entry.raw_data->size());
    // Taken from the offsets, so it is right for whichever branch did the writing.
    compressed_size = offset_ - start;
}

void ZipWriter::add(const ZipEntry& entry) {
    if (entry.name.size() > 0xFFFF || entry.comment.size() > 0xFFFF)
        fail("name or comment too long");
    // Checks where the entry starts, counted with placed_at_, because that offset goes into a
    // 32-bit field. The data may still cross the limit; finish then uses ZIP64 for the directory's
    // offset.
    if (offset_ >= max32) fail("archives past 4 GiB are not supported");
    std::uint64_t header_offset = offset_;
    bool descriptor = entry.descriptor != ZipDescriptor::none;
    // Bit 3 tells a reader that the CRC-32 and sizes follow the data in a descriptor.
    std::uint16_t flags = entry.flags | (descriptor ? 0x0008 : 0);
    const std::string& local_name = entry.local_name.value_or(entry.name);

    // Room for the ZIP64 sizes first in the local extra field, filled in with the others.
    std::string local_extra = entry.local_extra;
    // Being first gives this field a position that depends only on the name's length, which the
    // patch further down relies on.
    if (entry.zip64) local_extra = zip_extra_field(0x0001, std::string(16, '\0')) + local_extra;
    std::string header;
    le32(header, 0x04034b50);
    le16(header, entry.zip64 ? 45 : 20);  // version needed: 4.5 for ZIP64, else 2.0
    le16(header, flags);
    le16(header, entry.local_method.value_or(entry.method));
    le16(header, dos_time);
    le16(header, dos_date);
    le32(header, 0);  // CRC-32 and sizes, filled in once the data is written
    std::uint64_t unknown_size = entry.descriptor == ZipDescriptor::after_max_sizes ? max32 : 0;
    le32(header, unknown_size);
    le32(header, unknown_size);
    le16(header, local_name.size());
    le16(header, local_extra.size());
    header += local_name + local_extra;
    put(header.data(), header.size());

    std::uint32_t crc;
    std::uint64_t size, compressed_size;
    put_compressed(entry, crc, size, compressed_size);
    // These replace the measured values in the central record and the descriptor, and in the local
    // header too unless it has overrides of its own.
    if (entry.crc) crc = *entry.crc;
    if (entry.size) size = *entry.size;
    if (entry.compressed_size) compressed_size = *entry.compressed_size;
    // Only ZIP64 fields hold more (a declared size, say: the writer itself streams less).
    if (!entry.zip64 && (size > max32 || compressed_size > max32))
        fail("entries past 4 GiB are not supported");

    std::string sizes;
    le32(sizes, crc);
    le32(sizes, compressed_size);
    le32(sizes, size);
    if (descriptor) {
        std::string after;
        le32(after, 0x08074b50);
        after += sizes;
        put(after.data(), after.size());
    }
    // The local header's CRC-32 and sizes, patched in now that the data is known: the real ones,
    // or what the entry asks for, or before a data descriptor what the header says already.
    bool overridden = entry.local_crc || entry.local_size || entry.local_compressed_size;
    // With a descriptor and no local override the header already holds what it should, so nothing
    // is patched.
    if (!descriptor || overridden) {
        // Fields without an override keep what the header had. For after_max_sizes with only
        // local_size = 5 and no ZIP64, the patch is CRC-32 0, compressed size 0xFFFFFFFF, size 5.
        std::uint64_t placeholder = descriptor ? unknown_size : 0;
        std::uint64_t local_crc = entry.local_crc.value_or(descriptor ? 0 : crc);
        std::uint64_t local_sizes[2] = {
            entry.local_compressed_size.value_or(descriptor ? placeholder : compressed_size),
            entry.local_size.value_or(descriptor ? placeholder : size)};
        std::string local;
        le32(local, local_crc);
        le32(local, entry.zip64 ? max32 : local_sizes[0]);
        le32(local, entry.zip64 ? max32 : local_sizes[1]);
        // ZIP64 puts the uncompressed size first, the reverse of the header's 32-bit fields.
        std::string zip64_sizes;
        le64(zip64_sizes, local_sizes[1]);
        le64(zip64_sizes, local_sizes[0]);
        // Subtracting placed_at_ turns the recorded offset back into a position in this file.
        // pwrite leaves the file position alone, so the next put still appends.
        auto patch = [&](std::uint64_t at, const std::string& bytes) {
            if (pwrite(fileno(file_), bytes.data(), bytes.size(),
                       static_cast<off_t>(header_offset - placed_at_ + at)) !=
                static_cast<ssize_t>(bytes.size()))
                fail("cannot write " + path_);
        };
        // The placeholders may still be in the stream's buffer; flushed after the patch, they
        // would overwrite it.
        if (std::fflush(file_) != 0) fail("cannot write " + path_);
        // The CRC-32 follows 14 bytes: the signature (4) and five 2-byte fields. The ZIP64 sizes
        // follow the 30-byte header, the name and the field's own 4 bytes, so a name of 5 puts
        // them at 39.
        patch(14, local);
        if (entry.zip64) patch(30 + local_name.size() + 4, zip64_sizes);
    }

    std::string central_extra = entry.extra;
    std::uint64_t central_size = size, central_compressed = compressed_size;
    if (entry.zip64) {
        std::string values;
        le64(values, size);
        le64(values, compressed_size);
        central_extra += zip_extra_field(0x0001, values);
        central_size = central_compressed = max32;
    }
    // written_ gets every entry, records_ only those to be listed, so list can still refer to one
    // that was left out.
    written_.push_back({entry.name, entry.comment, central_extra, flags, entry.method,
                        static_cast<std::uint16_t>(entry.host << 8 | 20), entry.external_attributes,
                        crc, central_compressed, central_size, header_offset});
    if (entry.listed) records_.push_back(written_.back());
}

// `written` counts add calls from 0, unlisted entries included. The copy points at the same local
// header, which keeps its own name, so two records can share one piece of data.
void ZipWriter::list(std::size_t written, std::string name) {
    if (written >= written_.size()) fail("no such entry");
    records_.push_back(written_[written]);
    records_.back().name = std::move(name);
}

// Ends the writer's use: the file is closed here, so no add may follow.
void ZipWriter::finish(const std::string& archive_comment) {
    std::uint64_t directory_offset = offset_;
    std::string record;
    for (const CentralRecord& r : records_) {
        record.clear();
        le32(record, 0x02014b50);
        le16(record, r.made_by);
        le16(record, 20);
        le16(record, r.flags);
        le16(record, r.method);
        le16(record, dos_time);
        le16(record, dos_date);
        le32(record, r.crc);
        le32(record, r.compressed_size);
        le32(record, r.size);
        le16(record, r.name.size());
        le16(record, r.extra.size());
        le16(record, r.comment.size());
        le16(record, 0);  // disk number
        le16(record, 0);  // internal attributes
        le32(record, r.external_attributes);
        le32(record, r.offset);
        record += r.name;
        record += r.extra;
        record += r.comment;
        put(record.data(), record.size());
    }
    std::uint64_t directory_size = offset_ - directory_offset;
    std::uint64_t count = records_.size();
    // The limits themselves already need ZIP64, since they are the marks for it: 65534 entries fit
    // the plain record, 65535 do not.
    bool zip64 = count >= 0xFFFF || directory_offset >= max32 || directory_size >= max32;

    std::string end;
    if (zip64) {
        std::uint64_t zip64_offset = offset_;
        le32(end, 0x06064b50);
        // Leaves out the signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        le64(end, 44);  // size of the rest of this record
        le16(end, zip_host_unix << 8 | 45);
        le16(end, 45);
        le32(end, 0);
        le32(end, 0);
        le64(end, count);
        le64(end, count);
        le64(end, directory_size);
        le64(end, directory_offset);
        le32(end, 0x07064b50);  // locator
        le32(end, 0);
        le64(end, zip64_offset);
        le32(end, 1);
    }
    if (archive_comment.size() > 0xFFFF) fail("archive comment too long");
    le32(end, 0x06054b50);
    le16(end, 0);
    le16(end, 0);
    le16(end, zip64 ? 0xFFFF : count);
    le16(end, zip64 ? 0xFFFF : count);
    le32(end, zip64 ? max32 : directory_size);
    le32(end, zip64 ? max32 : directory_offset);
    le16(end, archive_comment.size());
    end += archive_comment;
    put(end.data(), end.size());
    int closed = std::fclose(file_);
    // Cleared before the check, so that the destructor does not close the file again when this
    // throws. fclose writes out the last buffered bytes, so its failure means an incomplete
    // archive.
    file_ = nullptr;
    if (closed != 0) fail("cannot write " + path_);
}

void write_zip(const std::string& path, const std::vector<ZipEntry>& entries,
               const std::string& archive_comment) {
    ZipWriter writer(path);
    for (const ZipEntry& entry : entries) writer.add(entry);
    writer.finish(archive_comment);
}

void append_end_record_copies(const std::string& path, std::size_t copies) {
    constexpr std::size_t end_size = 22;
    // The first copy's comment spans all the others and has a 16-bit length, so 2978 copies (65516
    // bytes) are the most.
    if (copies * end_size > 0xFFFF) throw std::runtime_error("too many copies for a comment");
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    if (file == nullptr) throw std::runtime_error("cannot open " + path);
    unsigned char end[end_size];
    // The archive must end in an end record without a comment: only then are its last 22 bytes the
    // record, with zeros at 20 and 21.
    bool read = std::fseek(file, -static_cast<long>(end_size), SEEK_END) == 0 &&
                std::fread(end, 1, end_size, file) == end_size && end[20] == 0 && end[21] == 0;
    std::string copied;
    // Writes copies + 1 records, the first over the original. For 2 copies the comment lengths are
    // 44, 22 and 0, and the file grows by 44 bytes.
    for (std::size_t left = copies + 1; left-- > 0;) {
        // Each comment runs exactly to the end of the file, so that every copy reads as valid.
        std::size_t comment = left * end_size;
        end[20] = static_cast<unsigned char>(comment);
        end[21] = static_cast<unsigned char>(comment >> 8);
        copied.append(reinterpret_cast<const char*>(end), end_size);
    }
    // Moves back to the original record's start; a stream open for update also needs a seek
    // between reading and writing.
    bool written = read && std::fseek(file, -static_cast<long>(end_size), SEEK_END) == 0 &&
                   std::fwrite(copied.data(), 1, copied.size(), file) == copied.size();
    // fclose stands first so that the file is closed even when the writing failed.
    if (std::fclose(file) != 0 || !written)
        throw std::runtime_error("cannot add end records to " + path);
}
