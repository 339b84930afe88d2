#include "archive/entry_data.h"

#include "archive/entry_name.h"

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>

namespace {

// Output is handed on in chunks of 256 KiB: a write of that size into the page cache costs half
// as much per byte as one of 16 KiB. Compressed input is read 64 KiB at a time.
constexpr std::size_t output_size = 256 * 1024;
constexpr std::size_t input_size = 64 * 1024;

// libzip's own descriptions, so that both paths report a failure in the same words.
constexpr const char* crc_error = "CRC error";
constexpr const char* invalid_data = "Compressed data invalid";

// The names of the methods people meet, from the ZIP format's own list.
const char* method_name(std::uint16_t method) {
    switch (method) {
        case 1: return "Shrink";
        case 2:
        case 3:
        case 4:
        case 5: return "Reduce";
        case 6: return "Implode";
        case 9: return "Deflate64";
        case 10: return "PKWARE DCL Implode";
        case 14: return "LZMA";
        case 16: return "IBM z/OS CMPSC";
        case 18: return "IBM TERSE";
        case 19: return "IBM LZ77 z";
        case 20: return "Zstandard (old number)";
        case 93: return "Zstandard";
        case 94: return "MP3";
        case 95: return "XZ";
        case 96: return "JPEG";
        case 97: return "WavPack";
        case 98: return "PPMd";
        case 99: return "AES encrypted";
        default: return nullptr;
    }
}

}  // namespace

Error archive_failure(std::string description) {
    return Error{"Failed to read the archive", {std::move(description)}};
}

Error entry_failure(zip_uint64_t index, std::string_view name, std::string cause) {
    return Error{fmt::format("Failed to extract entry {} '{}'", index, printable_text(name)),
                 {std::move(cause)}};
}

Error unsupported_method(zip_uint64_t index, std::string_view name, std::uint16_t method) {
    Error error = entry_failure(index, name, "Compression method not supported");
    const char* known = method_name(method);
    error.causes.push_back(known ? fmt::format("method {} ({})", method, known)
                                 : fmt::format("method {}", method));
    return error;
}

// Where an entry's data goes, held to the size the entry declares.
struct EntryReader::Delivery {
    const EntrySink& sink;
    zip_uint64_t index;
    std::string_view name;
    std::uint64_t declared;
    std::uint64_t delivered = 0;

    Status take(const unsigned char* data, std::size_t length) {
        if (length > declared - delivered)
            return entry_failure(
                index, name, fmt::format("Data runs past its declared size of {} bytes", declared));
        delivered += length;
        return sink(reinterpret_cast<const char*>(data), length);
    }

    Status finish() const {
        if (delivered == declared) return {};
        return entry_failure(
            index, name,
            fmt::format("Data ends after {} of its declared {} bytes", delivered, declared));
    }
};

EntryReader::EntryReader()
    : input_(input_size), output_(output_size), inflater_(std::make_unique<inflate_state>()) {}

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
    Delivery delivery{sink, index, name, stat.size};
    TRY(raw ? inflate_raw(file.get(), stat, delivery) : copy_decoded(file.get(), delivery));
    return delivery.finish();
}

// libzip decompresses and checks the CRC-32 itself, on the read that reaches the end. Each read
// fills the buffer unless the data ends.
Status EntryReader::copy_decoded(zip_file_t* file, Delivery& delivery) {
    while (true) {
        zip_int64_t n = zip_fread(file, output_.data(), output_.size());
        if (n < 0) return entry_failure(delivery.index, delivery.name, zip_file_strerror(file));
        if (n == 0) return {};
        TRY(delivery.take(output_.data(), static_cast<std::size_t>(n)));
    }
}

Status EntryReader::inflate_raw(zip_file_t* file, const zip_stat_t& stat, Delivery& delivery) {
    inflate_state& state = *inflater_;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, CRC-32 of the output kept in state.crc
    bool input_ended = false;
    while (state.block_state != ISAL_BLOCK_FINISH) {
        state.next_out = output_.data();
        state.avail_out = static_cast<std::uint32_t>(output_.size());
        TRY(inflate_chunk(file, delivery, input_ended));
        std::size_t n = output_.size() - state.avail_out;
        if (n > 0) TRY(delivery.take(output_.data(), n));
    }
    if ((stat.valid & ZIP_STAT_CRC) && state.crc != stat.crc)
        return entry_failure(delivery.index, delivery.name, crc_error);
    return {};
}

Status EntryReader::inflate_chunk(zip_file_t* file, const Delivery& delivery, bool& input_ended) {
    inflate_state& state = *inflater_;
    while (state.avail_out > 0 && state.block_state != ISAL_BLOCK_FINISH) {
        if (state.avail_in == 0 && !input_ended) {
            zip_int64_t n = zip_fread(file, input_.data(), input_.size());
            if (n < 0) return entry_failure(delivery.index, delivery.name, zip_file_strerror(file));
            input_ended = n == 0;
            state.next_in = input_.data();
            state.avail_in = static_cast<std::uint32_t>(n);
        }
        std::uint32_t input_before = state.avail_in, output_before = state.avail_out;
        if (isal_inflate(&state) < 0)
            return entry_failure(delivery.index, delivery.name, invalid_data);
        // No progress before the final block: the data is cut short or will not decode.
        bool stalled = state.avail_in == input_before && state.avail_out == output_before;
        if (stalled && (input_ended || state.avail_in > 0) &&
            state.block_state != ISAL_BLOCK_FINISH)
            return entry_failure(delivery.index, delivery.name, invalid_data);
    }
    return {};
}
