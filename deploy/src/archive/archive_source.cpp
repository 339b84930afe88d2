/*
 * Serves an archive to libzip through a callback that answers its source commands from one
 * heap-allocated state object. Reads pass through a small-read cache to a function that joins the
 * file's kept bytes, a run of zeros and the end records into one continuous range. Offsets and
 * sizes here count positions in that joined range, not in the file on disk. The state belongs to
 * libzip once the source exists and goes when libzip frees it.
 */
#include "archive/archive_source.h"

#include "util/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t read_ahead_size = 64 * 1024;
// libzip's stretch for end records: the longest comment, the record and a ZIP64 locator.
constexpr std::uint64_t end_search_size = 0xFFFF + 22 + 20;

struct ArchiveFile {
    Fd fd;
    std::uint64_t kept = 0;  // the file's own bytes, then zeros, then end_records
    std::string end_records;
    std::uint64_t size = 0;
    // Where libzip's next read starts; the descriptor's own position plays no part, since each
    // read names its offset.
    std::uint64_t offset = 0;
    std::vector<unsigned char> cache;  // the bytes at cache_start, read ahead
    std::uint64_t cache_start = 0;
    std::size_t cache_length = 0;
    zip_error_t error;
};

// Up to `length` bytes at `offset`, fewer only at the end; -1 on error.
zip_int64_t read_fully(ArchiveFile& file, void* buffer, std::uint64_t length,
                       std::uint64_t offset) {
    // The inner minimum keeps the unsigned subtraction from wrapping when the offset lies past the
    // end; the length then becomes 0.
    length = std::min(length, file.size - std::min(file.size, offset));
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::uint64_t from_file = std::min(length, file.kept - std::min(file.kept, offset));
    std::int64_t n = read_at(file.fd.get(), offset, bytes, static_cast<std::size_t>(from_file));
    if (n < 0) zip_error_set(&file.error, ZIP_ER_READ, errno);
    // A file shorter than `kept` ends the read here, so zeros never stand in for its lost bytes.
    if (n < 0 || static_cast<std::uint64_t>(n) < from_file) return n;
    std::uint64_t records_start = file.size - file.end_records.size();
    // With 100 bytes kept and 22 of end records, the records start at 65677; 20 bytes read at 90
    // are 10 from the file and 10 zeros.
    for (std::uint64_t at = offset + from_file; at < offset + length; ++at)
        bytes[at - offset] = at < records_start ? 0 : file.end_records[at - records_start];
    return static_cast<zip_int64_t>(length);
}

zip_int64_t read(ArchiveFile& file, void* buffer, std::uint64_t length) {
    length = std::min(length, file.size - std::min(file.size, file.offset));
    if (length == 0) return 0;
    zip_int64_t n;
    // Reads of 32 KiB or more go straight to the caller's buffer and leave the cache as it was.
    if (length >= read_ahead_size / 2) {
        n = read_fully(file, buffer, length, file.offset);
    } else {
        // The whole range must be cached; one that runs past the cache's end refills it from the
        // current offset.
        bool cached = file.offset >= file.cache_start &&
                      file.offset + length <= file.cache_start + file.cache_length;
        if (!cached) {
            zip_int64_t filled =
                read_fully(file, file.cache.data(), file.cache.size(), file.offset);
            if (filled < 0) return -1;
            file.cache_start = file.offset;
            file.cache_length = static_cast<std::size_t>(filled);
        }
        // A refill may come back short, so no more is copied than the cache holds.
        n = static_cast<zip_int64_t>(
            std::min<std::uint64_t>(length, file.cache_start + file.cache_length - file.offset));
        std::memcpy(buffer, file.cache.data() + (file.offset - file.cache_start), n);
    }
    if (n > 0) file.offset += static_cast<std::uint64_t>(n);
    return n;
}

zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& file = *static_cast<ArchiveFile*>(state);
    switch (command) {
        // The cache survives reopening and seeking, as it is matched by offset.
        case ZIP_SOURCE_OPEN: file.offset = 0; return 0;
        case ZIP_SOURCE_READ: return read(file, data, length);
        // The descriptor stays open for a later open; only the free command lets it go.
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = file.size;
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&file.error, data, length);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&file.error);
            delete &file;
            return 0;
        case ZIP_SOURCE_SEEK: {
            zip_int64_t offset =
                zip_source_seek_compute_offset(file.offset, file.size, data, length, &file.error);
            // A refused seek leaves the position unchanged, with the reason in `error`.
            if (offset < 0) return -1;
            file.offset = static_cast<std::uint64_t>(offset);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(file.offset);
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 0;  // an empty file is no archive (an empty download, say)
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_SEEKABLE |
                   ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
        default: zip_error_set(&file.error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

}  // namespace

zip_source_t* archive_source(Fd fd, const ArchiveEnd& end, zip_error_t* error) {
    auto* file = new ArchiveFile{};
    file->fd = std::move(fd);
    file->kept = end.kept;
    file->end_records = end.end_records;
    file->size = end.kept + end_search_size + end.end_records.size();
    file->cache.resize(read_ahead_size);
    zip_error_init(&file->error);
    zip_source_t* source = zip_source_function_create(callback, file, error);
    // Without a source libzip never sends the free command, so the state and its descriptor are
    // released here.
    if (source == nullptr) delete file;
    return source;
}
