// What the statically linked GCC runtime takes from glibc versions newer than 2.34, defined here
// from older functions so that the self-contained binary runs on glibc 2.34. The runtime's
// references bind to these definitions when the program is linked; hidden, they replace nothing
// in the C library itself.
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Search {
    std::uintptr_t address;
    dl_find_object* result;
};

int find_in_object(dl_phdr_info* object, std::size_t, void* context) {
    auto& search = *static_cast<Search*>(context);
    std::uintptr_t start = UINTPTR_MAX, end = 0;
    void* eh_frame = nullptr;
    bool holds_address = false;
    for (int i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = object->dlpi_phdr[i];
        std::uintptr_t segment = object->dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_LOAD) {
            if (search.address >= segment && search.address < segment + header.p_memsz)
                holds_address = true;
            if (segment < start) start = segment;
            if (segment + header.p_memsz > end) end = segment + header.p_memsz;
        } else if (header.p_type == PT_GNU_EH_FRAME) {
            eh_frame = reinterpret_cast<void*>(segment);
        }
    }
    if (!holds_address) return 0;
    std::memset(search.result, 0, sizeof *search.result);
    search.result->dlfo_map_start = reinterpret_cast<void*>(start);
    search.result->dlfo_map_end = reinterpret_cast<void*>(end);
    search.result->dlfo_eh_frame = eh_frame;
    return 1;
}

}  // namespace

// glibc 2.35: the unwinder (GCC 12 and later) finds an address's exception tables with it; the
// program headers that dl_iterate_phdr lists say the same, as older unwinders read them.
__attribute__((visibility("hidden"))) int _dl_find_object(void* address,
                                                          dl_find_object* result) noexcept {
    Search search{reinterpret_cast<std::uintptr_t>(address), result};
    return dl_iterate_phdr(find_in_object, &search) != 0 ? 0 : -1;
}

// glibc 2.36: std::random_device takes its numbers from it. Like glibc's own, it reads the
// kernel's generator and never fails.
__attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept {
    std::uint32_t value;
    ssize_t got;
    while ((got = getrandom(&value, sizeof value, 0)) != static_cast<ssize_t>(sizeof value))
        if (got >= 0 || errno != EINTR) std::abort();
    return value;
}
