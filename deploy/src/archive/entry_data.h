#pragma once
// Reading the data of one archive entry straight from the archive file, through fixed-size
// buffers: its stored bytes read once, inflated by ISA-L's igzip (deflate), decompressed by libbz2
// (bzip2) or copied (stored), and held to the CRC-32 and both sizes that the central directory
// records.
#include "util/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct inflate_state;

inline constexpr std::uint16_t method_stored = 0;
inline constexpr std::uint16_t method_deflate = 8;
inline constexpr std::uint16_t method_bzip2 = 12;

// Takes each chunk of an entry's data; a failure ends the copy.
using EntrySink = std::function<Status(const char* data, std::size_t length)>;

// "Failed to read the archive" with `description`: what is wrong with the archive as a whole.
Error archive_failure(std::string description);

// "Failed to extract entry INDEX 'NAME'" with `cause`: what is wrong with an entry itself. The
// name is shown in its printable form.
Error entry_failure(std::uint64_t index, std::string_view name, std::string cause);

// The failure for an entry of a compression method other than stored, deflate and bzip2:
// "Compression method not supported", then the method's number and, where known, its name.
Error unsupported_method(std::uint64_t index, std::string_view name, std::uint16_t method);

// The archive file read at any offset through one read-ahead window: the local headers and the
// data of small entries, a few bytes each, come from one read of 64 KiB.
class ArchiveFile {
public:
    explicit ArchiveFile(int fd);

    // Up to `length` bytes at `offset` into `buffer`, fewer only where the file ends; -1 with
    // errno set when the file cannot be read.
    std::int64_t read(std::uint64_t offset, unsigned char* buffer, std::size_t length);

private:
    int fd_;
    std::vector<unsigned char> window_;
    std::uint64_t window_start_ = 0;
    std::size_t window_length_ = 0;
};

// Where an entry's stored bytes lie and what the central directory says they hold.
struct StoredData {
    std::uint64_t offset = 0;  // of the compressed data, past the local header
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = method_stored;
};

class EntryReader {
public:
    EntryReader();
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Streams the data of entry `index` (called `name` in failures) into `sink`, in chunks of
    // up to 256 KiB, and succeeds once all of it has been delivered and verified. The sink's own
    // failure is handed back as it is; data that cannot be read, is damaged ("Compressed data
    // invalid", also for a stream that needs more than its compressed size), fails its CRC-32
    // ("CRC error") or is not of its declared size is an entry_failure. The sink never takes
    // more than the declared size: data that runs past it fails before that chunk is delivered.
    // The last chunk may reach the sink before a CRC mismatch or missing data is known. The
    // method must be one of the three.
    Status copy(ArchiveFile& file, std::uint64_t index, std::string_view name,
                const StoredData& data, const EntrySink& sink);

private:
    struct Delivery;
    struct Input;
    Status copy_stored(Input& input, Delivery& delivery);
    Status inflate_small(Input& input, Delivery& delivery);
    Status inflate_large(Input& input, Delivery& delivery);
    Status decompress_bzip2(Input& input, Delivery& delivery);

    std::vector<unsigned char> input_;
    std::vector<unsigned char> output_;
    std::unique_ptr<inflate_state> inflater_;
};
