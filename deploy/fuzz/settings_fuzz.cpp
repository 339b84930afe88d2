// The settings reader on arbitrary bytes: it must never crash, and whatever it accepts must come
// back unchanged through the writer.
#include "settings/storage_config.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = parse_storage_config(std::string_view(reinterpret_cast<const char*>(data), size));
    if (parsed) {
        auto again = parse_storage_config(format_storage_config(*parsed));
        if (!again || *again != *parsed) std::abort();
    }
    return 0;
}
