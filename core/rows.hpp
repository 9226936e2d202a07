// Owned row buffers of batch inputs and outputs.
//
// Rows<T> is an owned array of trivially copyable rows whose elements start
// uninitialised: whoever creates one fills every element before reading it
// (the input copy, or the row evaluation of a batch). Large buffers are mapped
// directly, and kept for reuse once released (a mapping's first writes fault
// once per page). A buffer filled by worker threads is mapped bare, so that
// each page is first touched, in parallel, by the thread that writes it; one
// filled at once by a single thread is mapped with its pages already in place,
// which costs a fraction of faulting them one by one. Huge pages are not asked
// for. They halve the cost of a large batch called back to back, but on a
// virtual machine whose host takes back the guest's free memory (free page
// reporting hands it free 2 MiB blocks after a couple of seconds), the first
// huge pages mapped after a pause come from memory the host took back, and
// cost several times the small pages that the guest still holds: measured,
// 2e6-row cross_batch after 2.5 s idle took 400 ms against 85 ms, and
// dot_batch on 1e6 rows called every 3 s took 60-155 ms against 30-39 ms.
// Kept buffers are given back once large buffers have gone unused for a while:
// a thread of a worker pool watches them (see batch.cpp); a process without
// such a thread keeps none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvik {

namespace detail {

// At least `bytes` of uninitialised memory, aligned for any row type;
// nullptr only for a zero size. Throws std::bad_alloc when out of memory.
void* allocate_rows(std::size_t bytes, bool prefault);
// Releases what allocate_rows returned for the same `bytes`.
void free_rows(void* data, std::size_t bytes) noexcept;

// Installs the watcher of kept buffers, a thread that calls release_idle_rows
// once large buffers have gone unused for a while: `watch` is called, with no
// lock of this file held, whenever a released buffer is kept. Until then, and
// in a child forked after it, released buffers are unmapped at once.
void set_kept_rows_watcher(void (*watch)()) noexcept;
// A count of the large buffers allocated and released so far.
std::uint64_t large_rows_traffic() noexcept;
// Unmaps every kept buffer unless a large buffer was allocated or released
// since large_rows_traffic() returned `mark`; true when buffers remain kept.
bool release_idle_rows(std::uint64_t mark) noexcept;

struct KeptRows {
    std::size_t bytes;       // kept now
    std::uint64_t releases;  // times release_idle_rows gave buffers back
};
KeptRows kept_rows() noexcept;

}  // namespace detail

template <class T>
class Rows {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    Rows() = default;
    // `n` uninitialised rows, filled by worker threads (results, pooled copies).
    explicit Rows(std::size_t n) : Rows(n, false) {}
    // `n` uninitialised rows that the calling thread fills right away.
    static Rows for_copy(std::size_t n) { return Rows(n, true); }
    Rows(const Rows& other) : Rows(other.size_) {
        if (size_ != 0) std::memcpy(data_, other.data_, size_ * sizeof(T));
    }
    Rows(Rows&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Rows& operator=(Rows other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~Rows() { detail::free_rows(data_, size_ * sizeof(T)); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& front() noexcept { return data_[0]; }
    const T& front() const noexcept { return data_[0]; }
    T& back() noexcept { return data_[size_ - 1]; }
    const T& back() const noexcept { return data_[size_ - 1]; }

    operator std::span<const T>() const noexcept { return {data_, size_}; }
    operator std::span<T>() noexcept { return {data_, size_}; }
    // A copy as a vector, for code that needs one.
    operator std::vector<T>() const { return std::vector<T>(begin(), end()); }

    // The same bytes viewed as rows of another trivially copyable type whose
    // size divides the buffer's (a flat buffer of doubles as rows of K); the
    // caller checks the divisibility.
    template <class U>
    Rows<U> reinterpret() && {
        static_assert(std::is_trivially_copyable_v<U> && alignof(U) <= alignof(std::max_align_t));
        Rows<U> out;
        out.data_ = reinterpret_cast<U*>(std::exchange(data_, nullptr));
        out.size_ = std::exchange(size_, 0) * sizeof(T) / sizeof(U);
        return out;
    }

private:
    template <class>
    friend class Rows;
    Rows(std::size_t n, bool prefault)
        : data_(static_cast<T*>(detail::allocate_rows(n * sizeof(T), prefault))), size_(n) {}
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace orvik
