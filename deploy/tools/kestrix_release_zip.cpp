// Packs files into a release archive as the release service publishes them: each file a
// deflated entry made on Unix, with its permission bits, so that kestrix-web stays executable.
//   kestrix-release-zip OUT [NAME=]FILE...
//   kestrix-release-zip --release VERSION ROOT [NAME=]FILE...
// An entry is named NAME, or the file's base name when no NAME= is given. With --release the
// archive is release VERSION of the mirror whose root is ROOT, where kestrix-mirror serves it
// (ROOT/cli/vVERSION/ and the installer's archive name); the path is printed.
#include "release_site.h"
#include "zip_builder.h"

#include <sys/stat.h>
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    std::string out, release;
    std::vector<std::string> files;
    CLI::App app{"Packs files into a ZIP archive with their Unix permission bits"};
    app.add_option("--release", release,
                   "Write release VERSION below the mirror root OUT, and print the archive's path");
    app.add_option("out", out, "The archive to write, or with --release the mirror's root")
        ->required();
    app.add_option("files", files, "[NAME=]FILE: a file, stored as NAME or as its base name")
        ->required();
    CLI11_PARSE(app, argc, argv);

    try {
        if (!release.empty()) {
            out += mirror_archive_path(release);
            std::filesystem::create_directories(std::filesystem::path(out).parent_path());
        }
        ZipWriter archive(out);
        for (const std::string& file : files) {
            std::size_t equals = file.find('=');
            std::string path = equals == std::string::npos ? file : file.substr(equals + 1);
            std::string name = equals == std::string::npos
                                   ? std::filesystem::path(file).filename().string()
                                   : file.substr(0, equals);
            struct stat status;
            if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
                throw std::runtime_error("not a regular file: " + path);
            ZipEntry entry = zip_file_entry(name, "", status.st_mode & 0177777);
            entry.content = file_content(path);
            archive.add(entry);
        }
        archive.finish();
        if (!release.empty()) std::cout << out << "\n";
    } catch (const std::exception& error) {
        std::cerr << "kestrix-release-zip: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
