// Writes the release archives the benchmark serves, into the mirror layout
//   ROOT/cli/v<version>/<the installer's archive name>
// and the lookup answers beside them at ROOT/v1/package/gh/<owner>/kestrix-backend:
//   large   about 256 MiB in some 3,000 entries of mixed compressibility, deflate
//   bzip2   the same layout at a quarter of the size, bzip2
//   tiny    20,000 files of at most 512 bytes, deflate
// and with --more those that take longer to write and to unpack, and the floor they stand on:
//   many    200,000 files of at most 512 bytes in 1,000 directories, deflate
//   huge    one entry of 1 GiB, deflate
//   ends    the 20,000 files of tiny with 2,978 copies of the end record in the comment
//   few     10 entries: the installer's floor, against which many's memory is read
// Every byte comes from fixed seeds, so the same version of this tool writes the same archives.
// Each archive holds a kestrix-web that exits at once, so that a deployment reaches its end.
// With --cert-dir it also writes the test CA and a loopback server certificate there. Prints a
// line "OWNER VERSION ARCHIVE" for each, ARCHIVE the path below ROOT.
#include "release_site.h"
#include "test_ca.h"
#include "zip_builder.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// splitmix64: fast, and the same sequence on every machine.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
};

enum class Kind {
    noise,   // already compressed: images, fonts, media
    binary,  // machine code and tables: compresses to about a half
    text,    // scripts, style sheets, JSON: compresses to about a quarter
};

const char* const words[] = {
    "function",  "return", "const",   "let",   "kestrix", "render",   "value",   "index",
    "export",    "import", "default", "class", "this",    "null",     "true",    "false",
    "await",     "async",  "props",   "state", "window",  "document", "element", "style",
    "color",     "margin", "padding", "width", "height",  "display",  "flex",    "grid",
    "{",         "}",      "(",       ")",     ";",       "=>",       "=",       "==",
    "+",         ".",      ",",       "\n",    "\n  ",    "\n    ",   "\"id\":", "\"name\":",
    "\"type\":", "0",      "1",       "42",    "100%",
};

// Content of `size` bytes of one kind, generated block by block as the writer asks for it.
ZipContent generated(Kind kind, std::uint64_t size, std::uint64_t seed) {
    struct State {
        Random random;
        std::uint64_t left;
        std::string pending;  // generated but not yet handed out
        std::size_t pending_at = 0;
    };
    auto state = std::make_shared<State>(State{Random{seed}, size, {}, 0});
    return [state, kind](char* buffer, std::size_t capacity) -> std::size_t {
        std::size_t filled = 0;
        while (filled < capacity && state->left > 0) {
            if (state->pending_at == state->pending.size()) {
                state->pending.clear();
                state->pending_at = 0;
                Random& random = state->random;
                Kind block = kind;
                if (kind == Kind::binary) {  // code, tables, zero padding and packed data in turn
                    std::uint64_t pick = random.below(10);
                    block = pick < 3 ? Kind::noise : pick < 5 ? Kind::text : Kind::binary;
                }
                if (block == Kind::noise) {
                    for (int i = 0; i < 512; ++i) {
                        std::uint64_t value = random.next();
                        state->pending.append(reinterpret_cast<const char*>(&value), 8);
                    }
                } else if (block == Kind::text) {
                    while (state->pending.size() < 4096)
                        state->pending += std::string(words[random.below(std::size(words))]) + " ";
                } else {
                    // Instruction-like: a small alphabet of opcodes, short operands, zero runs.
                    static const unsigned char opcodes[] = {0x48, 0x89, 0x8b, 0xe8, 0xc3, 0x0f,
                                                            0x85, 0x84, 0x74, 0x75, 0x31, 0xff};
                    while (state->pending.size() < 4096) {
                        std::uint64_t value = random.next();
                        state->pending += static_cast<char>(opcodes[value % std::size(opcodes)]);
                        state->pending +=
                            static_cast<char>(opcodes[(value >> 8) % std::size(opcodes)]);
                        if ((value >> 16) % 3 == 0)
                            state->pending += static_cast<char>(value >> 24);
                        if ((value >> 32) % 17 == 0)
                            state->pending.append((value >> 40) % 32, '\0');
                    }
                }
            }
            std::size_t n = std::min<std::uint64_t>(
                {capacity - filled, state->pending.size() - state->pending_at, state->left});
            std::memcpy(buffer + filled, state->pending.data() + state->pending_at, n);
            state->pending_at += n;
            filled += n;
            state->left -= n;
        }
        return filled;
    };
}

ZipEntry generated_file(const std::string& name, Kind kind, std::uint64_t size, std::uint64_t seed,
                        std::uint16_t method) {
    ZipEntry entry = zip_file_entry(name, "", 0100644, method);
    entry.content = generated(kind, size, seed);
    return entry;
}

ZipEntry service_entry(std::uint16_t method) {
    return zip_file_entry("kestrix-web", "#!/bin/sh\nexit 0\n", 0100755, method);
}

// The release of a web service: one large binary, a few large data files and thousands of
// assets in a tree of directories. `scale` divides every size.
void write_release(const std::string& path, std::uint16_t method, std::uint64_t scale) {
    ZipWriter writer(path);
    writer.add(zip_directory("lib/"));
    writer.add(generated_file("lib/libkestrix.so", Kind::binary, 96 * MiB / scale, 1, method));
    writer.add(service_entry(method));
    struct Large {
        const char* name;
        Kind kind;
        std::uint64_t mebibytes;
    };
    const Large large[] = {
        {"lib/libkestrix-ui.so", Kind::binary, 16}, {"data/geo.json", Kind::text, 14},
        {"data/index.db", Kind::binary, 12},        {"media/intro.webm", Kind::noise, 15},
        {"media/tour.webm", Kind::noise, 10},       {"data/search.idx", Kind::text, 13},
    };
    writer.add(zip_directory("data/"));
    writer.add(zip_directory("media/"));
    std::uint64_t seed = 100;
    for (const Large& file : large)
        writer.add(
            generated_file(file.name, file.kind, file.mebibytes * MiB / scale, ++seed, method));

    // About 80 MiB of assets in 3,000 files: sizes spread over 160 B to 160 KiB, most small.
    const char* const kinds[] = {"js", "css", "json", "png", "woff2", "svg", "html", "wasm"};
    const Kind kind_of[] = {Kind::text,  Kind::text, Kind::text, Kind::noise,
                            Kind::noise, Kind::text, Kind::text, Kind::binary};
    Random random{7};
    for (int directory = 0; directory < 40; ++directory) {
        std::string prefix =
            "assets/" + std::to_string(directory / 8) + "/" + std::to_string(directory) + "/";
        if (directory % 8 == 0)
            writer.add(zip_directory("assets/" + std::to_string(directory / 8) + "/"));
        writer.add(zip_directory(prefix));
        for (int file = 0; file < 75; ++file) {
            std::size_t which = random.below(std::size(kinds));
            // Log-uniform between 1.3 x 2^7 and 1.3 x 2^17 bytes: a mean near 27 KiB.
            double exponent = 7.0 + 10.0 * static_cast<double>(random.below(1000000)) / 1e6;
            auto size = static_cast<std::uint64_t>(std::exp2(exponent) * 1.3) / scale;
            std::string name = prefix + "a" + std::to_string(file) + "." + kinds[which];
            writer.add(generated_file(name, kind_of[which], size, random.next(), method));
        }
    }
    writer.finish();
}

// `directories` directories of 200 files each, of at most 512 bytes.
void write_tiny(const std::string& path, int directories) {
    ZipWriter writer(path);
    writer.add(service_entry(zip_deflate));
    Random random{11};
    for (int directory = 0; directory < directories; ++directory) {
        std::string prefix = "i18n/" + std::to_string(directory) + "/";
        writer.add(zip_directory(prefix));
        for (int file = 0; file < 200; ++file) {
            Kind kind = random.below(4) == 0 ? Kind::noise : Kind::text;
            writer.add(generated_file(prefix + std::to_string(file) + ".json", kind,
                                      random.below(513), random.next(), zip_deflate));
        }
    }
    writer.finish();
}

// The service executable and nine tiny files: what an extraction costs before its entries do.
void write_few(const std::string& path) {
    ZipWriter writer(path);
    writer.add(service_entry(zip_deflate));
    for (int file = 0; file < 9; ++file)
        writer.add(generated_file("i18n/" + std::to_string(file) + ".json", Kind::text, 300,
                                  static_cast<std::uint64_t>(file), zip_deflate));
    writer.finish();
}

void write_huge(const std::string& path) {
    ZipWriter writer(path);
    writer.add(service_entry(zip_deflate));
    writer.add(generated_file("data/huge.bin", Kind::binary, 1024 * MiB, 3, zip_deflate));
    writer.finish();
}

struct Release {
    std::string owner, version;
};

void write_lookup(const std::string& root, const Release& release) {
    std::string dir = root + "/v1/package/gh/" + release.owner;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/kestrix-backend")
        << R"({"type":"gh","name":"kestrix-backend","versions":[")" << release.version << R"("]})";
}

std::string archive_path(const std::string& root, const Release& release) {
    std::string path = root + mirror_archive_path(release.version);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, cert_dir;
    bool more = false;
    CLI::App app{"Writes the benchmark's release archives and version lookups under a mirror root"};
    app.add_option("--root", root, "Directory that receives cli/v<version>/<archive> and v1/")
        ->required();
    app.add_option("--cert-dir", cert_dir,
                   "Directory that receives ca.pem, server.pem and server-key.pem");
    app.add_flag("--more", more,
                 "Write only the further archives: 200,000 tiny files, one 1 GiB file, 20,000 "
                 "tiny files with 2,978 copies of the end record in the comment, and 10 entries");
    CLI11_PARSE(app, argc, argv);

    // Each archive has an owner of its own, so one server answers three different lookups.
    const Release large{"bench-large", "7.0.0"}, bzip2{"bench-bzip2", "7.1.0"},
        tiny{"bench-tiny", "7.2.0"}, many{"bench-many", "7.3.0"}, huge{"bench-huge", "7.4.0"},
        ends{"bench-ends", "7.5.0"}, few{"bench-few", "7.6.0"};
    std::vector<Release> written =
        more ? std::vector{many, huge, ends, few} : std::vector{large, bzip2, tiny};
    try {
        if (!cert_dir.empty()) make_test_certificates(cert_dir);
        for (const Release& release : written) write_lookup(root, release);
        if (more) {
            write_tiny(archive_path(root, many), 1000);
            write_huge(archive_path(root, huge));
            // The comment full of end records that each name the directory: a reader that
            // reads the directory for each of them takes minutes.
            write_tiny(archive_path(root, ends), 100);
            append_end_record_copies(archive_path(root, ends), 2978);
            write_few(archive_path(root, few));
        } else {
            write_release(archive_path(root, large), zip_deflate, 1);
            write_release(archive_path(root, bzip2), zip_bzip2, 4);
            write_tiny(archive_path(root, tiny), 100);
        }
    } catch (const std::exception& error) {
        std::cerr << "kestrix-bench-archives: " << error.what() << "\n";
        return 1;
    }
    for (const Release& release : written)
        std::cout << release.owner << " " << release.version << " "
                  << mirror_archive_path(release.version).substr(1) << "\n";
    return 0;
}
