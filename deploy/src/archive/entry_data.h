#pragma once
// Reading the data of one archive entry through fixed-size buffers. Deflate entries are read raw
// from libzip and inflated with ISA-L's igzip, several times faster than libzip's own zlib path;
// stored and bzip2 entries go through libzip. Either way the data must match the CRC-32 that the
// central directory records.
#include <zip.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct inflate_state;

using EntrySink = std::function<void(const char* data, std::size_t length)>;

class EntryReader {
public:
    EntryReader();
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Streams the data of entry `index` into `sink`. Returns the description of a failure
    // (unreadable, damaged data, CRC-32 mismatch), or nothing when all data has been
    // delivered and verified. The last chunk may reach the sink before a mismatch is known.
    std::optional<std::string> copy(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat,
                                    const EntrySink& sink);

private:
    std::optional<std::string> copy_decoded(zip_file_t* file, const EntrySink& sink);
    std::optional<std::string> inflate_raw(zip_file_t* file, const zip_stat_t& stat,
                                           const EntrySink& sink);

    std::vector<unsigned char> input_;
    std::vector<unsigned char> output_;
    std::unique_ptr<inflate_state> inflater_;
};
