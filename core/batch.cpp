// Worker pools for batch evaluation.
//
// A pool runs one "map" at a time: the range [0, n) is cut into chunks that
// threads claim through one atomic ticket holding (generation, next chunk).
// Idle workers sleep on a condition variable. After a map that came right
// after the one before, they first spin briefly on the generation counter,
// yielding their CPU between checks, so that back-to-back batches are
// dispatched without waking sleeping threads, while batches that come now
// and then cost no CPU between them. Pools are never destroyed: their threads
// stay parked until the process exits.
//
// One thread of the first pool built also gives back the released row
// buffers kept for reuse (rows.hpp): while some are kept, a sleeping thread of
// that pool sleeps with a time-out, and unmaps them once large buffers have
// gone unused for kRowsIdleTime; then it sleeps without one.
#include "batch.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVIK_CPU_RELAX() _mm_pause()
#elif defined(__aarch64__)
#define ORVIK_CPU_RELAX() asm volatile("yield" ::: "memory")
#else
#define ORVIK_CPU_RELAX() ((void)0)
#endif

namespace orvik {

Status check_workers(std::uint64_t workers) {
    if (workers > MAX_BATCH_WORKERS) return CoreError::invalid_argument("workers", "must not exceed 1024");
    return ok_status();
}

Status check_paired(std::size_t first, std::size_t second) {
    if (first != second) return CoreError::dimension_mismatch(first, second);
    return ok_status();
}

class WorkerPool {
public:
    // `caller_helps`: the submitting thread also claims chunks (default pool).
    WorkerPool(bool caller_helps) : caller_helps_(caller_helps) {}

    // Starts `count` threads; on failure stops those already started and
    // returns the thread library's description of the failure.
    std::optional<std::string> start(std::size_t count, std::uint64_t name_size);

    void run(std::size_t n, detail::RangeFn fn, void* context);
    // As run, when no other caller's map is in progress or waiting; false,
    // with nothing run, otherwise.
    bool try_run(std::size_t n, detail::RangeFn fn, void* context);

    std::size_t thread_count() const { return threads_.size(); }

    // Told by the row buffers whenever a released buffer is kept.
    static void rows_kept();

private:
    static constexpr std::uint64_t kIndexBits = 40;
    static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
    // How long a thread spins before it sleeps, after a map that came within
    // that time of the one before: long enough to catch the next of
    // back-to-back batches without a wake-up, short enough that a pool called
    // now and then burns little. The spinning thread yields its CPU between
    // checks, so that threads spinning after a batch do not hold CPUs that
    // other runnable threads (the caller's other Python threads among them)
    // are waiting for.
    static constexpr std::chrono::microseconds kSpinTime{50};
    // How long a caller spins for the last chunks of its map before it
    // sleeps: about one chunk of a large map, whose threads are all at work.
    static constexpr std::chrono::microseconds kCallerSpinTime{200};
    // How long large row buffers go unused before the kept ones are unmapped.
    static constexpr std::chrono::milliseconds kRowsIdleTime{1000};

    struct Job {
        detail::RangeFn fn = nullptr;
        void* context = nullptr;
        std::size_t n = 0;
        std::size_t chunk = 1;
        std::size_t chunks = 0;
        std::uint64_t generation = 0;
        bool back_to_back = false;  // submitted within kSpinTime of the last map's end
    };

    static void* thread_main(void* raw);
    // Spins until done() holds or `limit` has passed; returns done().
    template <class Done>
    static bool spin_until(Done done, std::chrono::microseconds limit = kSpinTime) {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned i = 1;; ++i) {
            if (done()) return true;
            ORVIK_CPU_RELAX();
            if (i % 64 == 0) {
                if (std::chrono::steady_clock::now() - start > limit) return done();
                sched_yield();
            }
        }
    }
    void worker_loop();
    // One sleep of kRowsIdleTime at most, woken by work, after which the
    // kept row buffers are unmapped if large buffers went unused meanwhile.
    void watch_kept_rows(std::unique_lock<std::mutex>& lock, std::uint64_t seen);
    // Claims and runs chunks of `job` until none is left.
    void work_on(const Job& job);
    void record_exception(std::exception_ptr error);
    // The map itself; the caller holds submit_mutex_.
    void run_submitted(std::size_t n, detail::RangeFn fn, void* context);

    const bool caller_helps_;
    std::vector<pthread_t> threads_;
    pid_t owner_ = 0;  // the process whose threads these are

    std::mutex submit_mutex_;  // one map at a time

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    Job job_;
    bool stopping_ = false;
    int sleepers_ = 0;
    bool caller_sleeping_ = false;
    bool rows_kept_ = false;     // row buffers are kept: a thread should watch them
    bool rows_watched_ = false;  // a thread is watching them
    std::chrono::steady_clock::time_point last_finished_{};  // guarded by submit_mutex_

    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> ticket_{0};  // generation << kIndexBits | next chunk
    std::atomic<std::size_t> completed_{0};

    std::mutex error_mutex_;
    std::exception_ptr error_;
};

namespace {

thread_local WorkerPool* current_pool = nullptr;

// The pool whose threads watch the kept row buffers: the first one started.
constinit std::atomic<WorkerPool*> rows_watcher{nullptr};

}  // namespace

void* WorkerPool::thread_main(void* raw) {
    auto* pool = static_cast<WorkerPool*>(raw);
    current_pool = pool;
    pool->worker_loop();
    return nullptr;
}

std::optional<std::string> WorkerPool::start(std::size_t count, std::uint64_t name_size) {
    owner_ = getpid();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{2} << 20);
    std::optional<std::string> failure;
    for (std::size_t i = 0; i < count; ++i) {
        pthread_t thread;
        const int rc = pthread_create(&thread, &attr, &WorkerPool::thread_main, this);
        if (rc != 0) {
            failure = std::strerror(rc);
            break;
        }
        threads_.push_back(thread);
        if (name_size != 0) {
            // Named here rather than by the thread itself, so that every name
            // is in place when the pool is handed out. Linux keeps 15 bytes.
            std::string name = "orvik-batch-" + std::to_string(name_size) + "-" + std::to_string(i);
            if (name.size() > 15) name.resize(15);
            pthread_setname_np(thread, name.c_str());
        }
    }
    pthread_attr_destroy(&attr);
    if (failure) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        generation_.fetch_add(1, std::memory_order_release);
        wake_.notify_all();
        for (pthread_t t : threads_) pthread_join(t, nullptr);
        threads_.clear();
        return failure;
    }
    for (pthread_t t : threads_) pthread_detach(t);
    WorkerPool* none = nullptr;
    if (!threads_.empty() && rows_watcher.compare_exchange_strong(none, this))
        detail::set_kept_rows_watcher(&WorkerPool::rows_kept);
    return std::nullopt;
}

void WorkerPool::rows_kept() {
    WorkerPool* pool = rows_watcher.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(pool->mutex_);
    if (pool->rows_kept_) return;
    pool->rows_kept_ = true;
    if (pool->sleepers_ > 0) pool->wake_.notify_all();
}

void WorkerPool::watch_kept_rows(std::unique_lock<std::mutex>& lock, std::uint64_t seen) {
    rows_watched_ = true;
    const std::uint64_t mark = detail::large_rows_traffic();
    const bool woken = wake_.wait_until(lock, std::chrono::steady_clock::now() + kRowsIdleTime, [&] {
        return stopping_ || generation_.load(std::memory_order_acquire) != seen;
    });
    if (!woken) {
        // Cleared first: a buffer kept while these are unmapped sets it again.
        rows_kept_ = false;
        lock.unlock();
        const bool remaining = detail::release_idle_rows(mark);
        lock.lock();
        if (remaining) rows_kept_ = true;
    }
    rows_watched_ = false;
}

void WorkerPool::record_exception(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (!error_) error_ = error;
}

void WorkerPool::work_on(const Job& job) {
    const std::uint64_t tag = job.generation << kIndexBits;
    std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
    while (true) {
        if ((ticket & ~kIndexMask) != tag) return;
        const std::uint64_t index = ticket & kIndexMask;
        if (index >= job.chunks) return;
        if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            continue;
        const std::size_t begin = index * job.chunk;
        const std::size_t end = std::min(job.n, begin + job.chunk);
        try {
            job.fn(job.context, begin, end);
        } catch (...) {
            record_exception(std::current_exception());
        }
        if (completed_.fetch_add(1, std::memory_order_acq_rel) + 1 == job.chunks) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (caller_sleeping_) finished_.notify_all();
        }
        ticket = ticket_.load(std::memory_order_acquire);
    }
}

void WorkerPool::worker_loop() {
    std::uint64_t seen = 0;
    bool spin = false;
    while (true) {
        // After back-to-back maps the next one is likely close behind.
        if (spin) spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; });
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++sleepers_;
            while (!stopping_ && generation_.load(std::memory_order_acquire) == seen) {
                if (rows_kept_ && !rows_watched_)
                    watch_kept_rows(lock, seen);
                else
                    wake_.wait(lock);
            }
            --sleepers_;
            if (stopping_) return;
            job = job_;
            seen = job.generation;
        }
        work_on(job);
        spin = job.back_to_back;
    }
}

void WorkerPool::run(std::size_t n, detail::RangeFn fn, void* context) {
    // A row operation of this pool submitting again runs inline, and so does a
    // child process forked after the pool was built: the threads are not there.
    if (current_pool == this || owner_ != getpid()) {
        fn(context, 0, n);
        return;
    }
    std::lock_guard<std::mutex> submit(submit_mutex_);
    run_submitted(n, fn, context);
}

bool WorkerPool::try_run(std::size_t n, detail::RangeFn fn, void* context) {
    if (current_pool == this || owner_ != getpid()) {
        fn(context, 0, n);
        return true;
    }
    std::unique_lock<std::mutex> submit(submit_mutex_, std::try_to_lock);
    if (!submit.owns_lock()) return false;
    run_submitted(n, fn, context);
    return true;
}

void WorkerPool::run_submitted(std::size_t n, detail::RangeFn fn, void* context) {
    const std::size_t helpers = threads_.size() + (caller_helps_ ? 1 : 0);
    // Several chunks per thread balance uneven rows; keep chunks >= 1 row.
    std::size_t chunk = std::max<std::size_t>(1, n / (helpers * 8));
    Job job;
    job.fn = fn;
    job.context = context;
    job.n = n;
    job.chunk = chunk;
    job.chunks = (n + chunk - 1) / chunk;
    job.back_to_back = std::chrono::steady_clock::now() - last_finished_ < kSpinTime;
    error_ = nullptr;
    completed_.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job.generation = generation_.load(std::memory_order_relaxed) + 1;
        job_ = job;
        ticket_.store(job.generation << kIndexBits, std::memory_order_release);
        generation_.store(job.generation, std::memory_order_release);
        if (sleepers_ > 0) wake_.notify_all();
    }
    if (caller_helps_) {
        // While the caller works for the pool it counts as one of its threads.
        WorkerPool* outer = current_pool;
        current_pool = this;
        work_on(job);
        current_pool = outer;
    }
    spin_until([&] { return completed_.load(std::memory_order_acquire) == job.chunks; }, kCallerSpinTime);
    if (completed_.load(std::memory_order_acquire) != job.chunks) {
        std::unique_lock<std::mutex> lock(mutex_);
        caller_sleeping_ = true;
        finished_.wait(lock, [&] { return completed_.load(std::memory_order_acquire) == job.chunks; });
        caller_sleeping_ = false;
    }
    last_finished_ = std::chrono::steady_clock::now();
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(error_mutex_);
        error = error_;
        error_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

namespace {

std::size_t online_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

// The default pool's size: ORVIK_NUM_THREADS when it holds a positive count,
// otherwise the CPUs this process may run on.
std::size_t default_size() {
    if (const char* text = std::getenv("ORVIK_NUM_THREADS")) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && value > 0 && value <= MAX_BATCH_WORKERS)
            return static_cast<std::size_t>(value);
    }
    return online_cpus();
}

struct DefaultPool {
    WorkerPool* pool;
    std::size_t size;
};

// The process-wide pool state lives in constant-initialised objects rather
// than in function-local statics, whose initialisation guards a fork could
// copy while another thread holds them. The fork handlers below take both
// mutexes, so a child never starts with either held.
constinit std::mutex default_pool_mutex;  // held while the default pool is built
constinit std::atomic<const DefaultPool*> default_pool_instance{nullptr};
constinit std::mutex pool_cache_mutex;  // guards the cache and the building of its pools
constinit std::map<std::uint64_t, WorkerPool*>* pool_cache = nullptr;

const DefaultPool& default_pool() {
    if (const DefaultPool* built = default_pool_instance.load(std::memory_order_acquire)) return *built;
    std::lock_guard<std::mutex> lock(default_pool_mutex);
    if (const DefaultPool* built = default_pool_instance.load(std::memory_order_relaxed)) return *built;
    // Built once; never destroyed. If threads cannot be started the default
    // pool degrades to running on the calling thread.
    const std::size_t size = default_size();
    auto* pool = new WorkerPool(true);
    const bool started = size <= 1 || !pool->start(size - 1, 0);
    const auto* built = new DefaultPool{pool, started ? size : 1};
    default_pool_instance.store(built, std::memory_order_release);
    return *built;
}

// Callers hold pool_cache_mutex.
std::map<std::uint64_t, WorkerPool*>& batch_pool_cache() {
    if (pool_cache == nullptr) pool_cache = new std::map<std::uint64_t, WorkerPool*>;
    return *pool_cache;
}

// A fork waits until no other thread is building a pool or using the cache.
// The child then holds a consistent copy: its pools remember that their
// threads belong to the parent, and run their rows on the calling thread.
void lock_pools_for_fork() {
    default_pool_mutex.lock();
    pool_cache_mutex.lock();
}

void unlock_pools_after_fork() {
    pool_cache_mutex.unlock();
    default_pool_mutex.unlock();
}

[[maybe_unused]] const int fork_handlers =
    pthread_atfork(&lock_pools_for_fork, &unlock_pools_after_fork, &unlock_pools_after_fork);

}  // namespace

Result<WorkerPool*> batch_worker_pool(std::uint64_t workers) {
    ORVIK_CHECK(check_workers(workers));
    std::lock_guard<std::mutex> lock(pool_cache_mutex);
    auto& cache = batch_pool_cache();
    if (auto found = cache.find(workers); found != cache.end()) return found->second;
    auto* pool = new WorkerPool(false);
    if (auto failure = pool->start(static_cast<std::size_t>(workers), workers)) {
        delete pool;
        return CoreError::invalid_argument("workers", "could not create the worker pool: " + *failure);
    }
    cache.emplace(workers, pool);
    return pool;
}

namespace detail {

namespace {

// A range [begin, end) of the rows from `first` on.
struct Shifted {
    RangeFn fn;
    void* context;
    std::size_t first;
    static void run(void* raw, std::size_t begin, std::size_t end) {
        auto* s = static_cast<Shifted*>(raw);
        s->fn(s->context, s->first + begin, s->first + end);
    }
};

// Handing rows to the default pool costs a few microseconds of wake-ups and
// hand-shakes, more than a small batch of cheap rows takes on the calling
// thread. For a small batch the calling thread evaluates row 0 first (it works
// for the pool anyway) and, if all rows at that cost would finish within about
// one such round trip, the rest too. Returns false, with row 0 done, when the
// other rows should go to the pool.
constexpr std::size_t kInlineProbeRows = 256;
constexpr std::chrono::nanoseconds kInlineBudget{5000};

bool finished_inline(std::size_t n, RangeFn fn, void* context) {
    const auto start = std::chrono::steady_clock::now();
    fn(context, 0, 1);
    const auto first = std::chrono::steady_clock::now() - start;
    if (first * static_cast<std::int64_t>(n) > kInlineBudget) return false;
    fn(context, 1, n);
    return true;
}

}  // namespace

Status dispatch(std::size_t n, std::uint64_t workers, RangeFn fn, void* context) {
    if (n < 2 || workers == 1) {
        fn(context, 0, n);
        return ok_status();
    }
    if (workers == 0) {
        const DefaultPool& pool = default_pool();
        if (pool.size <= 1) {
            fn(context, 0, n);
        } else if (n > kInlineProbeRows) {
            pool.pool->run(n, fn, context);
        } else if (!finished_inline(n, fn, context)) {
            Shifted rest{fn, context, 1};
            pool.pool->run(n - 1, &Shifted::run, &rest);
        }
        return ok_status();
    }
    ORVIK_TRY(WorkerPool * pool, batch_worker_pool(workers));
    pool->run(n, fn, context);
    return ok_status();
}

void run_if_idle(std::size_t n, std::uint64_t workers, RangeFn fn, void* context) {
    WorkerPool* pool = nullptr;
    if (n >= 2 && workers == 0) {
        if (const DefaultPool* built = default_pool_instance.load(std::memory_order_acquire))
            pool = built->size > 1 ? built->pool : nullptr;
    } else if (n >= 2 && workers >= 2 && workers <= MAX_BATCH_WORKERS) {
        // Whoever holds the cache lock may be building a pool: do not wait.
        std::unique_lock<std::mutex> lock(pool_cache_mutex, std::try_to_lock);
        if (lock.owns_lock() && pool_cache != nullptr) {
            if (auto found = pool_cache->find(workers); found != pool_cache->end()) pool = found->second;
        }
    }
    if (pool == nullptr || !pool->try_run(n, fn, context)) fn(context, 0, n);
}

}  // namespace detail

}  // namespace orvik
