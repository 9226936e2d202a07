#include "rows.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace orvik::detail {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void* allocate_rows(std::size_t bytes, std::size_t huge_from) {
    if (bytes == 0) return nullptr;
    void* data = nullptr;
    if (bytes >= huge_from) {
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        if (posix_memalign(&data, kHugePage, rounded) != 0) throw std::bad_alloc();
        // Advice only: where the system offers no huge pages this changes nothing.
        madvise(data, rounded, MADV_HUGEPAGE);
        return data;
    }
    data = std::malloc(bytes);
    if (!data) throw std::bad_alloc();
    return data;
}

void free_rows(void* data) noexcept { std::free(data); }

}  // namespace orvik::detail
