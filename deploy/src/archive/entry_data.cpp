#include "archive/entry_data.h"

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>

namespace {

// 64 KiB keeps the system calls per megabyte few while the buffers stay a small part of the
// process's memory.
constexpr std::size_t buffer_size = 64 * 1024;

// libzip's own descriptions, so that both paths report a failure in the same words.
constexpr const char* crc_error = "CRC error";
constexpr const char* invalid_data = "Compressed data invalid";

}  // namespace

Error archive_failure(std::string description) {
    return Error{"Failed to read the archive", {std::move(description)}};
}

Error entry_failure(zip_uint64_t index, std::string_view name, std::string cause) {
    return Error{fmt::format("Failed to extract entry {} '{}'", index, name), {std::move(cause)}};
}

EntryReader::EntryReader()
    : input_(buffer_size), output_(buffer_size), inflater_(std::make_unique<inflate_state>()) {}

EntryReader::~EntryReader() = default;

Status EntryReader::copy(zip_t* archive, zip_uint64_t index, std::string_view name,
                         const zip_stat_t& stat, const EntrySink& sink) {
    // igzip counts its output in 32 bits and checks distances against that count: entries of
    // 4 GiB and more are left to libzip.
    bool raw = stat.comp_method == ZIP_CM_DEFLATE && stat.size < (std::uint64_t{1} << 32);
    // Owned: a failing sink ends the copy at any chunk.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(
        zip_fopen_index(archive, index, raw ? ZIP_FL_COMPRESSED : 0), zip_fclose);
    if (file == nullptr) return entry_failure(index, name, zip_strerror(archive));
    return raw ? inflate_raw(file.get(), index, name, stat, sink)
               : copy_decoded(file.get(), index, name, sink);
}

// libzip decompresses and checks the CRC-32 itself, on the read that reaches the end.
Status EntryReader::copy_decoded(zip_file_t* file, zip_uint64_t index, std::string_view name,
                                 const EntrySink& sink) {
    while (true) {
        zip_int64_t n = zip_fread(file, output_.data(), output_.size());
        if (n < 0) return entry_failure(index, name, zip_file_strerror(file));
        if (n == 0) return {};
        Status taken =
            sink(reinterpret_cast<const char*>(output_.data()), static_cast<std::size_t>(n));
        if (!taken) return taken;
    }
}

Status EntryReader::inflate_raw(zip_file_t* file, zip_uint64_t index, std::string_view name,
                                const zip_stat_t& stat, const EntrySink& sink) {
    inflate_state& state = *inflater_;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, CRC-32 of the output kept in state.crc
    bool input_ended = false;
    while (state.block_state != ISAL_BLOCK_FINISH) {
        if (state.avail_in == 0 && !input_ended) {
            zip_int64_t n = zip_fread(file, input_.data(), input_.size());
            if (n < 0) return entry_failure(index, name, zip_file_strerror(file));
            input_ended = n == 0;
            state.next_in = input_.data();
            state.avail_in = static_cast<std::uint32_t>(n);
        }
        std::uint32_t input_before = state.avail_in;
        state.next_out = output_.data();
        state.avail_out = static_cast<std::uint32_t>(output_.size());
        if (isal_inflate(&state) < 0) return entry_failure(index, name, invalid_data);
        std::size_t n = output_.size() - state.avail_out;
        if (n > 0) {
            Status taken = sink(reinterpret_cast<const char*>(output_.data()), n);
            if (!taken) return taken;
        }
        // No progress before the final block: the data is cut short or will not decode.
        bool stalled = n == 0 && state.avail_in == input_before;
        if (stalled && (input_ended || state.avail_in > 0) &&
            state.block_state != ISAL_BLOCK_FINISH)
            return entry_failure(index, name, invalid_data);
    }
    if ((stat.valid & ZIP_STAT_CRC) && state.crc != stat.crc)
        return entry_failure(index, name, crc_error);
    return {};
}
