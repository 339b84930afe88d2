#pragma once
// A small ZIP writer for tests, the demo and the benchmark. Every field of every entry is under
// the caller's control, lies included (a wrong CRC-32 or size, an encryption bit, an unknown
// method), and entry data is streamed, so a 100 MiB entry never sits in memory. The output is
// deterministic: the same entries give the same bytes.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

inline constexpr std::uint16_t zip_stored = 0;
inline constexpr std::uint16_t zip_deflate = 8;
inline constexpr std::uint16_t zip_bzip2 = 12;

inline constexpr std::uint8_t zip_host_msdos = 0;
inline constexpr std::uint8_t zip_host_unix = 3;

inline constexpr std::uint16_t zip_flag_encrypted = 0x0001;
inline constexpr std::uint16_t zip_flag_utf8 = 0x0800;

// Where the CRC-32 and sizes go: into the local header, or into a data descriptor after the data
// (flag bit 3), the local header holding zeros or, as Info-ZIP writes to a pipe, 0xFFFFFFFF for
// the sizes.
enum class ZipDescriptor { none, after_zeros, after_max_sizes };

// Fills `buffer` with up to `capacity` bytes of content and returns how many; 0 ends the content.
using ZipContent = std::function<std::size_t(char* buffer, std::size_t capacity)>;

struct ZipEntry {
    std::string name;                    // written byte for byte
    std::string data;                    // the content, unless `content` is set
    ZipContent content;                  // streamed content (see file_content)
    std::uint16_t method = zip_deflate;  // 0, 8 and 12 compress; any other is written as is
    std::uint16_t flags = 0;             // general-purpose bits
    std::uint8_t host = zip_host_unix;   // upper byte of version-made-by
    std::uint32_t external_attributes = 0;
    std::string comment;
    std::optional<std::string> raw_data;  // written instead of the compressed content
    std::optional<std::uint32_t> crc;     // declared CRC-32 instead of the content's
    std::optional<std::uint64_t> size;    // declared uncompressed size instead of the content's
    std::optional<std::uint64_t> compressed_size;  // declared instead of the data's
    int level = 6;                                 // deflate level, 1 to 9
    ZipDescriptor descriptor = ZipDescriptor::none;
    std::string extra;                      // the central record's extra field
    std::string local_extra;                // the local header's extra field
    std::optional<std::string> local_name;  // the local header's name, when not `name`
    // What the local header says, when not what the central record says.
    std::optional<std::uint16_t> local_method;
    std::optional<std::uint32_t> local_crc;
    std::optional<std::uint64_t> local_size, local_compressed_size;
    // Sizes in ZIP64 fields, in the local header and the central record, the 32-bit ones at
    // their maximum (appended to `local_extra` and `extra`); a declared size may then pass 4 GiB.
    bool zip64 = false;
    bool listed = true;  // given a central record (ZipWriter::list can give it one later)
};

// One extra field: its id, the length of `data`, then `data`.
std::string zip_extra_field(std::uint16_t id, const std::string& data);

// Unix-made entries: the mode in the upper half of the external attributes.
ZipEntry zip_file_entry(std::string name, std::string data, std::uint32_t mode = 0100644,
                        std::uint16_t method = zip_deflate);
ZipEntry zip_directory(std::string name, std::uint32_t mode = 040755);
ZipEntry zip_symlink(std::string name, std::string target);

// Content read from a file in chunks.
ZipContent file_content(const std::string& path);

// Writes an archive entry by entry; ZIP64 end records are added when the entry count or the
// central directory's place needs them. Failures throw std::runtime_error. The offsets recorded
// count from `placed_at`, for an archive that will follow that many bytes of another file.
class ZipWriter {
public:
    explicit ZipWriter(const std::string& path, std::uint64_t placed_at = 0);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void add(const ZipEntry& entry);
    // A further central record for the `written`th entry added (from 0), under `name`: entries
    // that share their data, or a directory in another order than the data.
    void list(std::size_t written, std::string name);
    void finish(const std::string& archive_comment = "");

private:
    struct CentralRecord {
        std::string name, comment, extra;
        std::uint16_t flags, method, made_by;
        std::uint32_t external_attributes, crc;
        std::uint64_t compressed_size, size, offset;
    };
    void put(const void* bytes, std::size_t length);
    void put_compressed(const ZipEntry& entry, std::uint32_t& crc, std::uint64_t& size,
                        std::uint64_t& compressed_size);

    std::string path_;
    std::FILE* file_ = nullptr;
    std::uint64_t placed_at_;
    std::uint64_t offset_;                // as recorded, so from `placed_at_`
    std::vector<CentralRecord> written_;  // every entry added, in order
    std::vector<CentralRecord> records_;  // the central directory
    std::vector<char> chunk_;
};

void write_zip(const std::string& path, const std::vector<ZipEntry>& entries,
               const std::string& archive_comment = "");

// Turns the end record of the archive at `path` (which has no comment) into `copies` + 1 of it,
// the copies in its comment: each names the real central directory, and its own comment runs to
// the end of the file, as a crafted archive has them.
void append_end_record_copies(const std::string& path, std::size_t copies);
