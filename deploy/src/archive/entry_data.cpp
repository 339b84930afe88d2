#include "archive/entry_data.h"

#include "archive/entry_name.h"

#include "util/file_io.h"

#include <bzlib.h>
#include <fmt/format.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Output is handed on in chunks of 256 KiB: a write of that size into the page cache costs half
// as much per byte as one of 16 KiB. Compressed input is read 64 KiB at a time.
constexpr std::size_t output_size = 256 * 1024;
constexpr std::size_t input_size = 64 * 1024;

constexpr std::size_t window_size = 64 * 1024;

// The words libzip used for these, which users and the tests know.
constexpr const char* crc_error = "CRC error";
constexpr const char* invalid_data = "Compressed data invalid";
constexpr const char* premature_end = "Premature end of file";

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

Error entry_failure(std::uint64_t index, std::string_view name, std::string cause) {
    return Error{fmt::format("Failed to extract entry {} '{}'", index, printable_text(name)),
                 {std::move(cause)}};
}

Error unsupported_method(std::uint64_t index, std::string_view name, std::uint16_t method) {
    Error error = entry_failure(index, name, "Compression method not supported");
    const char* known = method_name(method);
    error.causes.push_back(known ? fmt::format("method {} ({})", method, known)
                                 : fmt::format("method {}", method));
    return error;
}

ArchiveFile::ArchiveFile(int fd) : fd_(fd), window_(window_size) {}

std::int64_t ArchiveFile::read(std::uint64_t offset, unsigned char* buffer, std::size_t length) {
    if (length >= window_.size() / 2) return read_at(fd_, offset, buffer, length);
    bool held = offset >= window_start_ && offset - window_start_ + length <= window_length_;
    if (!held) {
        std::int64_t n = read_at(fd_, offset, window_.data(), window_.size());
        if (n < 0) return -1;
        window_start_ = offset;
        window_length_ = static_cast<std::size_t>(n);
    }
    std::size_t available =
        window_start_ + window_length_ - std::min(offset, window_start_ + window_length_);
    std::size_t n = std::min(length, available);
    std::memcpy(buffer, window_.data() + (offset - window_start_), n);
    return static_cast<std::int64_t>(n);
}

// Where an entry's data goes, held to the size the entry declares; the CRC-32 of what it took is
// kept unless the decoder keeps it.
struct EntryReader::Delivery {
    const EntrySink& sink;
    std::uint64_t index;
    std::string_view name;
    std::uint64_t declared;
    bool count_crc = true;
    std::uint64_t delivered = 0;
    std::uint32_t crc = 0;

    Error failure(std::string cause) const { return entry_failure(index, name, std::move(cause)); }

    Status take(const unsigned char* data, std::size_t length) {
        if (length > declared - delivered)
            return failure(fmt::format("Data runs past its declared size of {} bytes", declared));
        delivered += length;
        if (count_crc) crc = crc32_gzip_refl(crc, data, length);
        return sink(reinterpret_cast<const char*>(data), length);
    }

    Status finish(std::uint32_t expected) const {
        if (delivered != declared)
            return failure(
                fmt::format("Data ends after {} of its declared {} bytes", delivered, declared));
        if (crc != expected) return failure(crc_error);
        return {};
    }
};

// The entry's stored bytes, piece by piece, never past its compressed size.
struct EntryReader::Input {
    ArchiveFile& file;
    std::vector<unsigned char>& buffer;
    std::uint64_t offset, left;

    // The next piece, of up to `most` bytes into the buffer: its length, 0 once every stored
    // byte has been taken.
    Result<std::size_t> next(const Delivery& delivery, std::size_t most) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, most));
        if (want == 0) return std::size_t{0};
        std::int64_t n = file.read(offset, buffer.data(), want);
        if (n < 0) return delivery.failure(fmt::format("Read error: {}", std::strerror(errno)));
        if (n == 0) return delivery.failure(premature_end);
        offset += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
};

EntryReader::EntryReader()
    : input_(input_size), output_(output_size), inflater_(std::make_unique<inflate_state>()) {}

EntryReader::~EntryReader() = default;

Status EntryReader::copy(ArchiveFile& file, std::uint64_t index, std::string_view name,
                         const StoredData& data, const EntrySink& sink) {
    Delivery delivery{sink, index, name, data.size};
    // No stored bytes are no data, whatever the method says (writers store an empty file so,
    // with no compressed stream at all).
    if (data.compressed_size == 0) return delivery.finish(data.crc);
    if (data.method == method_stored) {
        Input input{file, output_, data.offset, data.compressed_size};
        TRY(copy_stored(input, delivery));
    } else {
        Input input{file, input_, data.offset, data.compressed_size};
        // igzip counts its output in 32 bits and checks distances against that count: entries of
        // 4 GiB and more are inflated by zlib.
        if (data.method == method_deflate && data.size < (std::uint64_t{1} << 32))
            TRY(inflate_small(input, delivery));
        else if (data.method == method_deflate)
            TRY(inflate_large(input, delivery));
        else
            TRY(decompress_bzip2(input, delivery));
    }
    return delivery.finish(data.crc);
}

Status EntryReader::copy_stored(Input& input, Delivery& delivery) {
    while (true) {
        TRY_ASSIGN(std::size_t n, input.next(delivery, output_.size()));
        if (n == 0) return {};
        TRY(delivery.take(output_.data(), n));
    }
}

// Each isal_inflate call runs until the output buffer is full, the input is used up or the
// stream ends; no progress at all before the final block means data that will not decode.
Status EntryReader::inflate_small(Input& input, Delivery& delivery) {
    inflate_state& state = *inflater_;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, CRC-32 of the output kept in state.crc
    delivery.count_crc = false;
    bool input_ended = false;
    while (state.block_state != ISAL_BLOCK_FINISH) {
        state.next_out = output_.data();
        state.avail_out = static_cast<std::uint32_t>(output_.size());
        while (state.avail_out > 0 && state.block_state != ISAL_BLOCK_FINISH) {
            if (state.avail_in == 0 && !input_ended) {
                TRY_ASSIGN(std::size_t n, input.next(delivery, input_.size()));
                input_ended = n == 0;
                state.next_in = input_.data();
                state.avail_in = static_cast<std::uint32_t>(n);
            }
            std::uint32_t input_before = state.avail_in, output_before = state.avail_out;
            if (isal_inflate(&state) < 0) return delivery.failure(invalid_data);
            bool stalled = state.avail_in == input_before && state.avail_out == output_before;
            if (stalled && (input_ended || state.avail_in > 0) &&
                state.block_state != ISAL_BLOCK_FINISH)
                return delivery.failure(invalid_data);
        }
        std::size_t n = output_.size() - state.avail_out;
        if (n > 0) TRY(delivery.take(output_.data(), n));
    }
    delivery.crc = state.crc;
    return {};
}

// zlib counts in 64 bits. Owned here: its state holds memory of its own.
Status EntryReader::inflate_large(Input& input, Delivery& delivery) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return delivery.failure("Malloc failure");
    std::unique_ptr<z_stream, int (*)(z_stream*)> owned(&stream, inflateEnd);
    int result = Z_OK;
    bool input_ended = false;
    while (result != Z_STREAM_END) {
        if (stream.avail_in == 0 && !input_ended) {
            TRY_ASSIGN(std::size_t n, input.next(delivery, input_.size()));
            input_ended = n == 0;
            stream.next_in = input_.data();
            stream.avail_in = static_cast<uInt>(n);
        }
        stream.next_out = output_.data();
        stream.avail_out = static_cast<uInt>(output_.size());
        result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
            return delivery.failure(invalid_data);
        std::size_t n = output_.size() - stream.avail_out;
        if (n > 0) TRY(delivery.take(output_.data(), n));
        // Nothing more to give and none produced: the stream needs more than its stored bytes.
        if (n == 0 && input_ended && result != Z_STREAM_END) return delivery.failure(invalid_data);
    }
    return {};
}

Status EntryReader::decompress_bzip2(Input& input, Delivery& delivery) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return delivery.failure("Malloc failure");
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> owned(&stream, BZ2_bzDecompressEnd);
    int result = BZ_OK;
    bool input_ended = false;
    while (result != BZ_STREAM_END) {
        if (stream.avail_in == 0 && !input_ended) {
            TRY_ASSIGN(std::size_t n, input.next(delivery, input_.size()));
            input_ended = n == 0;
            stream.next_in = reinterpret_cast<char*>(input_.data());
            stream.avail_in = static_cast<unsigned>(n);
        }
        stream.next_out = reinterpret_cast<char*>(output_.data());
        stream.avail_out = static_cast<unsigned>(output_.size());
        result = BZ2_bzDecompress(&stream);
        if (result != BZ_OK && result != BZ_STREAM_END) return delivery.failure(invalid_data);
        std::size_t n = output_.size() - stream.avail_out;
        if (n > 0) TRY(delivery.take(output_.data(), n));
        if (n == 0 && input_ended && result != BZ_STREAM_END) return delivery.failure(invalid_data);
    }
    return {};
}
