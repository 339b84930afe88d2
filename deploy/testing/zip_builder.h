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
    int level = 6;                        // deflate level, 1 to 9
};

// Unix-made entries: the mode in the upper half of the external attributes.
ZipEntry zip_file(std::string name, std::string data, std::uint32_t mode = 0100644,
                  std::uint16_t method = zip_deflate);
ZipEntry zip_directory(std::string name, std::uint32_t mode = 040755);
ZipEntry zip_symlink(std::string name, std::string target);

// Content read from a file in chunks.
ZipContent file_content(const std::string& path);

// Writes an archive entry by entry; ZIP64 end records are added when the entry count or the
// central directory's place needs them. Failures throw std::runtime_error.
class ZipWriter {
public:
    explicit ZipWriter(const std::string& path);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void add(const ZipEntry& entry);
    void finish(const std::string& archive_comment = "");

private:
    struct CentralRecord {
        std::string name, comment;
        std::uint16_t flags, method, made_by;
        std::uint32_t external_attributes, crc;
        std::uint64_t compressed_size, size, offset;
    };
    void put(const void* bytes, std::size_t length);
    void put_compressed(const ZipEntry& entry, std::uint32_t& crc, std::uint64_t& size,
                        std::uint64_t& compressed_size);

    std::string path_;
    std::FILE* file_ = nullptr;
    std::uint64_t offset_ = 0;
    std::vector<CentralRecord> records_;
    std::vector<char> chunk_;
};

void write_zip(const std::string& path, const std::vector<ZipEntry>& entries,
               const std::string& archive_comment = "");
