#pragma once
// Reading the data of one archive entry through fixed-size buffers. Deflate entries are read raw
// from libzip and inflated with ISA-L's igzip, several times faster than libzip's own zlib path;
// stored and bzip2 entries go through libzip. Either way the data must match the CRC-32 that the
// central directory records.
#include "util/result.h"

#include <zip.h>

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

// "Failed to extract entry INDEX 'NAME'" with `cause`: what is wrong with an entry itself.
Error entry_failure(zip_uint64_t index, std::string_view name, std::string cause);

class EntryReader {
public:
    EntryReader();
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Streams the data of entry `index` (called `name` in failures) into `sink`, and succeeds
    // once all of it has been delivered and verified. The sink's own failure is handed back as it
    // is; data that cannot be read, is damaged or fails its CRC-32 is an entry_failure. The last
    // chunk may reach the sink before a mismatch is known.
    Status copy(zip_t* archive, zip_uint64_t index, std::string_view name, const zip_stat_t& stat,
                const EntrySink& sink);

private:
    Status copy_decoded(zip_file_t* file, zip_uint64_t index, std::string_view name,
                        const EntrySink& sink);
    Status inflate_raw(zip_file_t* file, zip_uint64_t index, std::string_view name,
                       const zip_stat_t& stat, const EntrySink& sink);

    std::vector<unsigned char> input_;
    std::vector<unsigned char> output_;
    std::unique_ptr<inflate_state> inflater_;
};
