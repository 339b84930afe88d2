#pragma once
// Reading the data of one archive entry through fixed-size buffers. Deflate entries are read raw
// from libzip and inflated with ISA-L's igzip, several times faster than libzip's own zlib path;
// stored and bzip2 entries go through libzip. Either way the data must match the CRC-32 and the
// size that the central directory records.
#include "util/result.h"

#include <zip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct inflate_state;

// Takes each chunk of an entry's data; a failure ends the copy.
using EntrySink = std::function<Status(const char* data, std::size_t length)>;

// "Failed to read the archive" with `description`: what is wrong with the archive as a whole.
Error archive_failure(std::string description);

// "Failed to extract entry INDEX 'NAME'" with `cause`: what is wrong with an entry itself. The
// name is shown in its printable form.
Error entry_failure(zip_uint64_t index, std::string_view name, std::string cause);

// The failure for an entry of a compression method other than stored, deflate and bzip2:
// "Compression method not supported", then the method's number and, where known, its name.
Error unsupported_method(zip_uint64_t index, std::string_view name, std::uint16_t method);

class EntryReader {
public:
    EntryReader();
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Streams the data of entry `index` (called `name` in failures) into `sink`, in chunks of
    // up to 256 KiB, and succeeds once all of it has been delivered and verified. The sink's own
    // failure is handed back as it is; data that cannot be read, is damaged, fails its CRC-32 or
    // is not of the size `stat` declares is an entry_failure. The sink never takes more than the
    // declared size: data that runs past it fails before that chunk is delivered. The last chunk
    // may reach the sink before a CRC mismatch or missing data is known.
    Status copy(zip_t* archive, zip_uint64_t index, std::string_view name, const zip_stat_t& stat,
                const EntrySink& sink);

private:
    struct Delivery;
    Status copy_decoded(zip_file_t* file, Delivery& delivery);
    Status inflate_raw(zip_file_t* file, const zip_stat_t& stat, Delivery& delivery);
    // Inflates into the output buffer until it is full or the stream has ended.
    Status inflate_chunk(zip_file_t* file, const Delivery& delivery, bool& input_ended);

    std::vector<unsigned char> input_;
    std::vector<unsigned char> output_;
    std::unique_ptr<inflate_state> inflater_;
};
