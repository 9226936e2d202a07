#include "rows.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define ORVIK_MARK_UNDEFINED(data, bytes) VALGRIND_MAKE_MEM_UNDEFINED(data, bytes)
#else
#define ORVIK_MARK_UNDEFINED(data, bytes) ((void)0)
#endif

namespace orvik::detail {

namespace {

// Smaller buffers come from the ordinary heap.
constexpr std::size_t kMappedFrom = std::size_t{8} << 20;
constexpr std::size_t kPage = 4096;

std::size_t mapped_length(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// Released mappings kept for reuse. Mapping a fresh buffer costs a page fault
// (and the kernel's zeroing) per page, more than copying into it or writing
// the results; a batch called again and again with rows of the same count
// finds its buffers here with their pages in place. At most kKeptBytes are
// kept, the most recently released first; older ones are unmapped. They are
// kept only while a watcher will give them back once large buffers go unused.
// Under the address sanitizer nothing is kept, so that a use after release
// meets an unmapped page.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kKeptBytes = 0;
#else
constexpr std::size_t kKeptBytes = std::size_t{128} << 20;
#endif
constexpr std::size_t kKeptCount = 8;

struct Kept {
    void* data;
    std::size_t length;
};

// Constant-initialised, and locked around fork, so that a child never starts
// with the mutex held by a thread it does not have.
constinit std::mutex kept_mutex;
constinit Kept kept[kKeptCount] = {};
constinit std::size_t kept_count = 0;  // kept[0] is the oldest
constinit std::size_t kept_bytes = 0;
constinit std::uint64_t traffic = 0;   // large buffers allocated and released
constinit std::uint64_t releases = 0;  // idle releases that unmapped buffers
constinit std::atomic<void (*)()> watcher{nullptr};

// Unmaps `count` mappings, with no lock held.
void unmap_all(const Kept* mappings, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) munmap(mappings[i].data, mappings[i].length);
}

void lock_kept() { kept_mutex.lock(); }
void unlock_kept() { kept_mutex.unlock(); }
// The child has no thread of the pools: it keeps no buffers, and gives back
// its copies of those kept.
void drop_kept_in_child() {
    watcher.store(nullptr, std::memory_order_relaxed);
    unmap_all(kept, kept_count);
    kept_count = 0;
    kept_bytes = 0;
    kept_mutex.unlock();
}
[[maybe_unused]] const int kept_fork_handlers = pthread_atfork(&lock_kept, &unlock_kept, &drop_kept_in_child);

// A kept mapping of exactly `length` bytes, or nullptr.
void* take_kept(std::size_t length) {
    std::lock_guard<std::mutex> lock(kept_mutex);
    ++traffic;
    for (std::size_t i = kept_count; i-- > 0;) {
        if (kept[i].length != length) continue;
        void* data = kept[i].data;
        for (std::size_t j = i + 1; j < kept_count; ++j) kept[j - 1] = kept[j];
        --kept_count;
        kept_bytes -= length;
        return data;
    }
    return nullptr;
}

// Keeps a released mapping, unmapping what no longer fits.
void keep(void* data, std::size_t length) {
    Kept dropped[kKeptCount + 1];
    std::size_t drop = 0;
    void (*const watch)() = watcher.load(std::memory_order_acquire);
    const bool keeping = watch != nullptr && length <= kKeptBytes;
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        ++traffic;
        if (keeping) {
            std::size_t oldest = 0;
            while (kept_count - oldest > 0 &&
                   (kept_count - oldest == kKeptCount || kept_bytes + length > kKeptBytes)) {
                kept_bytes -= kept[oldest].length;
                dropped[drop++] = kept[oldest++];
            }
            for (std::size_t j = oldest; j < kept_count; ++j) kept[j - oldest] = kept[j];
            kept_count -= oldest;
            kept[kept_count++] = {data, length};
            kept_bytes += length;
        } else {
            dropped[drop++] = {data, length};
        }
    }
    unmap_all(dropped, drop);
    if (keeping) watch();
}

}  // namespace

void* allocate_rows(std::size_t bytes, bool prefault) {
    if (bytes == 0) return nullptr;
    if (bytes < kMappedFrom) {
        void* data = std::malloc(bytes);
        if (!data) throw std::bad_alloc();
        return data;
    }
    const std::size_t length = mapped_length(bytes);
    void* data = take_kept(length);
    if (!data) {
        const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (prefault ? MAP_POPULATE : 0);
        data = mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (data == MAP_FAILED) throw std::bad_alloc();
    }
    // Whatever the pages hold (zeros, or an earlier batch's rows), none of it
    // is this buffer's content: a memory checker reports any read before write.
    ORVIK_MARK_UNDEFINED(data, length);
    return data;
}

void free_rows(void* data, std::size_t bytes) noexcept {
    if (!data) return;
    if (bytes < kMappedFrom)
        std::free(data);
    else
        keep(data, mapped_length(bytes));
}

void set_kept_rows_watcher(void (*watch)()) noexcept { watcher.store(watch, std::memory_order_release); }

std::uint64_t large_rows_traffic() noexcept {
    std::lock_guard<std::mutex> lock(kept_mutex);
    return traffic;
}

bool release_idle_rows(std::uint64_t mark) noexcept {
    Kept dropped[kKeptCount];
    std::size_t drop = 0;
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        if (traffic != mark) return kept_count != 0;
        for (drop = 0; drop < kept_count; ++drop) dropped[drop] = kept[drop];
        kept_count = 0;
        kept_bytes = 0;
        if (drop != 0) ++releases;
    }
    unmap_all(dropped, drop);
    return false;
}

KeptRows kept_rows() noexcept {
    std::lock_guard<std::mutex> lock(kept_mutex);
    return {kept_bytes, releases};
}

}  // namespace orvik::detail
