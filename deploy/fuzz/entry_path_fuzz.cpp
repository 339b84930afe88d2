// The entry-path rule on arbitrary names: whatever it accepts stays below the destination, and it
// accepts and resolves exactly what lexical normalisation says a relative name resolves to.
#include "archive/extract.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> components_of(const std::string& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : fs::path(path))
        if (!part.empty() && part != ".") parts.push_back(part.string());
    return parts;
}

// Ordinary components joined by "/": none empty, "." or "..", no NUL, no leading "/", and the
// destination joined with it stays inside the destination.
void check_relative(const std::string& relative, bool may_be_empty) {
    if (relative.empty()) {
        if (!may_be_empty) std::abort();
        return;
    }
    if (relative.find('\0') != std::string::npos || relative.front() == '/' ||
        relative.back() == '/')
        std::abort();
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = std::min(relative.find('/', start), relative.size());
        std::string_view component = std::string_view(relative).substr(start, end - start);
        if (component.empty() || component == "." || component == "..") std::abort();
        start = end + 1;
    }
    const fs::path destination = "/srv/release";
    fs::path joined = (destination / relative).lexically_normal();
    auto [mismatch, rest] =
        std::mismatch(destination.begin(), destination.end(), joined.begin(), joined.end());
    if (mismatch != destination.end() || rest == joined.end()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size);
    std::optional<EntryPath> path = entry_relative_path(name);

    bool refused_by_form = name.find('\0') != std::string::npos || name.starts_with('/');
    fs::path normal = fs::path(name).lexically_normal();
    bool climbs = !refused_by_form && !normal.empty() && *normal.begin() == "..";
    if (path.has_value() == (refused_by_form || climbs)) std::abort();
    if (!path) return 0;

    check_relative(path->relative, true);
    std::size_t recorded = 0;
    for (const Climb& climb : path->passed_through) recorded += climb.added.size();
    if (recorded > name.size()) std::abort();  // never more room than the name
    for_each_passed_through(*path,
                            [](const std::string& directory) { check_relative(directory, false); });
    if (components_of(path->relative) != components_of(normal.string())) std::abort();
    return 0;
}
