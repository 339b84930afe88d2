// The lookup reply on arbitrary bytes: never a crash, and the version it yields is the fallback or
// a text that names one directory right below the program directory, never anything else.
#include "release/lookup.h"
#include "settings/config.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace {

// The version-name rule checked from its consequences rather than from its letters.
void check_names_one_directory_below(const std::string& version) {
    bool plain = !version.empty() && version != "." && version != ".." &&
                 version.find('/') == std::string::npos && version.find('\0') == std::string::npos;
    if (!plain) std::abort();
    const std::filesystem::path program = "/opt/kestrix";
    std::filesystem::path joined = (program / version).lexically_normal();
    if (joined.parent_path() != program || joined.filename() != version) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (is_version_name(bytes)) check_names_one_directory_below(std::string(bytes));

    auto parsed = parse_latest_version(bytes);
    if (parsed) {
        if (*parsed != program_version) {
            if (!is_version_name(*parsed)) std::abort();
            check_names_one_directory_below(*parsed);
        }
    } else if (parsed.error().message.empty()) {
        std::abort();  // the report needs a reason
    }
    return 0;
}
