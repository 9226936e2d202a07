#include "rows.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace orvik::detail {

namespace {

// Smaller buffers come from the ordinary heap.
constexpr std::size_t kMappedFrom = std::size_t{8} << 20;
constexpr std::size_t kPage = 4096;

std::size_t mapped_length(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

}  // namespace

void* allocate_rows(std::size_t bytes, bool prefault) {
    if (bytes == 0) return nullptr;
    if (bytes < kMappedFrom) {
        void* data = std::malloc(bytes);
        if (!data) throw std::bad_alloc();
        return data;
    }
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (prefault ? MAP_POPULATE : 0);
    void* data = mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE, flags, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    // Advice only: where the system offers no huge pages this changes nothing.
    if (!prefault) madvise(data, mapped_length(bytes), MADV_HUGEPAGE);
    return data;
}

void free_rows(void* data, std::size_t bytes) noexcept {
    if (!data) return;
    if (bytes < kMappedFrom)
        std::free(data);
    else
        munmap(data, mapped_length(bytes));
}

}  // namespace orvik::detail
