// The worker pools and the batch driver, without the interpreter.
#include <dirent.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batch.hpp"
#include "check.hpp"
#include "error.hpp"
#include "math/linalg.hpp"

using namespace orvik;

static void error_texts() {
    CHECK(CoreError::invalid_argument("mu", "must be greater than zero").display() ==
          "invalid mu: must be greater than zero");
    CHECK(CoreError::non_finite("mu").display() == "mu must be finite");
    CHECK(CoreError::singular_geometry("normalize").display() == "singular geometry in normalize");
    CHECK(CoreError::no_convergence(100, "mean_to_eccentric_anomaly").display() ==
          "mean_to_eccentric_anomaly did not converge after 100 iterations");
    CHECK(CoreError::dimension_mismatch(3, 0).display() == "dimension mismatch: expected 3, got 0");
    CHECK(CoreError::unsupported_capability("acceleration", "VSOP2013 earth").display() ==
          "VSOP2013 earth does not support acceleration");
    CHECK(CoreError::overflow("dot").display() == "floating-point overflow in dot");
    CHECK(CoreError::integration_failed("CR3BP", "step size too small").display() ==
          "integration of CR3BP failed: step size too small");
    CHECK(CoreError::dataset_unavailable("VSOP2013").display() == "required dataset is unavailable: VSOP2013");
    CHECK(CoreError::no_convergence(18446744073709551615ull, "x").display() ==
          "x did not converge after 18446744073709551615 iterations");
}

static void order_and_first_failure() {
    for (std::uint64_t workers : {0ull, 1ull, 2ull, 3ull, 16ull, 1024ull}) {
        for (std::size_t n : {0u, 1u, 2u, 7u, 1000u, 100000u}) {
            auto r = run_batch<double>(n, workers, [](std::size_t i) -> Result<double> { return 2.0 * i; });
            CHECK(r.ok() && r->size() == n);
            bool ordered = true;
            for (std::size_t i = 0; r.ok() && i < n; ++i) ordered = ordered && (*r)[i] == 2.0 * i;
            CHECK(ordered);
        }
        // Every row runs even after failures; the lowest failing row wins.
        std::atomic<std::size_t> evaluated{0};
        auto r = run_batch<double>(5000, workers, [&](std::size_t i) -> Result<double> {
            ++evaluated;
            if (i == 4999 || i == 2 || i == 7) return CoreError::no_convergence(i, "row");
            return 1.0;
        });
        CHECK(!r.ok() && r.error().first() == 2);
        CHECK(evaluated == 5000);
    }
    auto limit = run_batch<double>(0, 1025, [](std::size_t) -> Result<double> { return 0.0; });
    CHECK(!limit.ok() && limit.error().display() == "invalid workers: must not exceed 1024");
    auto paired = run_rows_paired<double>(5, 4, 5000, [](std::size_t) -> Result<double> { return 0.0; });
    CHECK(!paired.ok() && paired.error().display() == "dimension mismatch: expected 5, got 4");
}

static void pools() {
    auto a = batch_worker_pool(3);
    auto b = batch_worker_pool(3);
    CHECK(a.ok() && b.ok() && *a == *b);
    auto c = batch_worker_pool(1025);
    CHECK(!c.ok() && c.error().display() == "invalid workers: must not exceed 1024");

    // Exceptions thrown by a row on a worker thread reach the caller.
    for (std::uint64_t workers : {0ull, 4ull}) {
        bool caught = false;
        try {
            auto r = run_batch<int>(1000, workers, [](std::size_t i) -> Result<int> {
                if (i == 500) throw std::runtime_error("row 500 failed");
                return 1;
            });
            (void)r;
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "row 500 failed";
        }
        CHECK(caught);
    }

    // Several threads submitting to the same pools at once.
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k) {
                const std::uint64_t workers = (t + k) % 3 == 0 ? 0 : 4;
                auto r = run_batch<std::size_t>(64 + k, workers, [](std::size_t i) -> Result<std::size_t> {
                    return i * i;
                });
                for (std::size_t i = 0; r.ok() && i < r->size(); ++i)
                    if ((*r)[i] != i * i) ++wrong;
                if (!r.ok()) ++wrong;
            }
        });
    }
    for (auto& t : callers) t.join();
    CHECK(wrong == 0);

    // A row that submits to its own pool runs inline instead of deadlocking.
    auto nested = run_batch<double>(8, 2, [](std::size_t i) -> Result<double> {
        auto inner = run_batch<double>(16, 2, [](std::size_t j) -> Result<double> { return double(j); });
        if (!inner.ok()) return inner.error();
        return std::accumulate(inner->begin(), inner->end(), double(i));
    });
    CHECK(nested.ok() && (*nested)[3] == 3.0 + 120.0);
    // The same on the default pool, whose calling thread also takes rows.
    auto nested_default = run_batch<double>(64, 0, [](std::size_t i) -> Result<double> {
        auto inner = run_batch<double>(16, 0, [](std::size_t j) -> Result<double> { return double(j); });
        if (!inner.ok()) return inner.error();
        return std::accumulate(inner->begin(), inner->end(), double(i));
    });
    CHECK(nested_default.ok() && (*nested_default)[63] == 63.0 + 120.0);
}

// Not under the address sanitizer: this compiler's version keeps its
// allocator locks across fork, so the child can deadlock inside it.
#if !defined(__SANITIZE_ADDRESS__)
// A child forked after the pools were built has none of their threads: its
// batches must still finish (alarm() ends a child that hangs).
static void forked_child() {
    auto warm = run_batch<double>(100, 4, [](std::size_t i) -> Result<double> { return double(i); });
    CHECK(warm.ok());
    // The fork comes while another thread is in the middle of a batch on the
    // pool of 4, whose row waits inside a batch on the default pool.
    std::atomic<int> stage{0};
    std::thread busy([&stage] {
        auto outer = run_batch<double>(8, 4, [&stage](std::size_t i) -> Result<double> {
            auto inner = run_batch<double>(100, 0, [&stage, i](std::size_t j) -> Result<double> {
                if (i == 0 && j == 0) {
                    stage = 1;
                    while (stage == 1) std::this_thread::yield();
                }
                return double(j);
            });
            if (!inner.ok()) return inner.error();
            return (*inner)[99];
        });
        CHECK(outer.ok() && (*outer)[7] == 99.0);
    });
    while (stage == 0) std::this_thread::yield();
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        bool ok = true;
        for (std::uint64_t workers : {0ull, 4ull, 6ull}) {
            auto r = run_batch<double>(1000, workers, [](std::size_t i) -> Result<double> { return 3.0 * i; });
            ok = ok && r.ok() && (*r)[999] == 2997.0;
        }
        _exit(ok ? 0 : 1);
    }
    stage = 2;
    busy.join();
    int status = 0;
    CHECK(child > 0 && waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

// A fork may come while another thread builds a pool: the default pool on its
// first use, or a cached pool. The child must still finish its batches. Each
// trial runs in a fresh child of this process, which must not have built its
// default pool yet; there a thread builds a large pool and the trial forks as
// soon as the first of the pool's threads exists, so that most forks land
// inside the build. A grandchild that hangs is ended by alarm() and fails.
static void fork_while_a_pool_is_built(std::uint64_t building, int trials) {
    int failed = 0;
    for (int trial = 0; trial < trials && failed == 0; ++trial) {
        const pid_t fresh = fork();
        if (fresh == 0) {
            setenv("ORVIK_NUM_THREADS", "256", 1);
            const std::size_t before = thread_count();
            std::thread builder([building] {
                auto r = run_batch<double>(64, building, [](std::size_t i) -> Result<double> { return double(i); });
                if (!r.ok()) _exit(3);
            });
            // The builder and one pool thread (or no /proc to tell).
            while (before != 0 && thread_count() < before + 2) std::this_thread::yield();
            const pid_t child = fork();
            if (child == 0) {
                alarm(30);
                bool ok = true;
                for (std::uint64_t workers : {std::uint64_t{0}, std::uint64_t{2}, building}) {
                    auto r = run_batch<double>(1000, workers, [](std::size_t i) -> Result<double> { return 3.0 * i; });
                    ok = ok && r.ok() && (*r)[999] == 2997.0;
                }
                _exit(ok ? 0 : 1);
            }
            int status = 0;
            const bool finished = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                                  WEXITSTATUS(status) == 0;
            builder.join();
            _exit(finished ? 0 : 2);
        }
        int status = 0;
        if (fresh < 0 || waitpid(fresh, &status, 0) != fresh || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    CHECK(failed == 0);
}
#endif

// Names of this process's threads that start with `prefix`.
static std::size_t threads_named(const char* prefix) {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
            if (FILE* f = std::fopen(path.c_str(), "r")) {
                char name[32] = {};
                if (std::fgets(name, sizeof name, f) && std::strncmp(name, prefix, std::strlen(prefix)) == 0) ++count;
                std::fclose(f);
            }
        }
        closedir(tasks);
    }
    return count;
}

// Work that may go to an idle pool: every item once, on the pool when it is
// free, on the calling thread when it is busy or not built, never waiting.
static void work_on_idle_pools() {
    struct Marks {
        std::vector<std::atomic<int>> hits;
        std::atomic<int> off_caller{0};
        pthread_t caller;
        explicit Marks(std::size_t n) : hits(n), caller(pthread_self()) {}
        static void fn(void* raw, std::size_t begin, std::size_t end) {
            auto* m = static_cast<Marks*>(raw);
            for (std::size_t i = begin; i < end; ++i) ++m->hits[i];
            if (!pthread_equal(pthread_self(), m->caller)) ++m->off_caller;
        }
        bool each_once() const {
            for (const auto& h : hits)
                if (h != 1) return false;
            return true;
        }
    };
    auto warm = run_batch<double>(100, 5, [](std::size_t i) -> Result<double> { return double(i); });
    CHECK(warm.ok());
    for (std::uint64_t workers : {0ull, 1ull, 5ull, 7ull, 2000ull}) {
        for (std::size_t n : {0u, 1u, 2u, 100000u}) {
            Marks marks(n);
            detail::run_if_idle(n, workers, &Marks::fn, &marks);
            CHECK(marks.each_once());
            // workers == 1, small counts, unbuilt pools (7) and invalid counts stay on the caller.
            if (workers == 1 || n < 2 || workers == 7 || workers == 2000) CHECK(marks.off_caller == 0);
        }
    }
    // No pool was built for 7.
    CHECK(threads_named("orvik-batch-7-") == 0);
    CHECK(threads_named("orvik-batch-5-") == 5);

    // The pool of 5 busy with another caller's rows: the work runs on the
    // calling thread at once instead of waiting for them.
    std::atomic<int> stage{0};
    std::thread busy([&stage] {
        auto r = run_batch<double>(10, 5, [&stage](std::size_t i) -> Result<double> {
            if (i == 0) {
                stage = 1;
                while (stage == 1) std::this_thread::yield();
            }
            return double(i);
        });
        CHECK(r.ok());
    });
    while (stage == 0) std::this_thread::yield();
    Marks marks(50000);
    detail::run_if_idle(marks.hits.size(), 5, &Marks::fn, &marks);
    CHECK(marks.each_once() && marks.off_caller == 0);
    stage = 2;
    busy.join();
}

// Large row buffers are kept for reuse after release; a reused buffer is
// handed out whole and can be filled and read like a fresh one.
static void reused_row_buffers() {
    const std::size_t n = (std::size_t{16} << 20) / sizeof(double);
    for (int round = 0; round < 3; ++round) {
        Rows<double> a(n);
        Rows<double> b = Rows<double>::for_copy(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = double(i) + round;
            b[i] = -double(i);
        }
        CHECK(a[n - 1] == double(n - 1) + round && b[n - 1] == -double(n - 1) && a.data() != b.data());
        Rows<std::array<double, 4>> wide = std::move(a).reinterpret<std::array<double, 4>>();
        CHECK(wide.size() == n / 4 && wide[1][0] == 4.0 + round);
    }
    // Buffers of many sizes, larger in total than what is kept.
    for (std::size_t mib = 8; mib < 80; mib += 9) {
        Rows<double> c((mib << 20) / sizeof(double) + 3);
        c.back() = 1.0;
        c.front() = 2.0;
        CHECK(c.back() + c.front() == 3.0);
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// The scheduling state ('R', 'S', ...) of each thread of this process but the calling one.
static std::string other_thread_states() {
    std::string states;
    const std::string self = std::to_string(gettid());
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.' || self == entry->d_name) continue;
            const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
            if (FILE* f = std::fopen(path.c_str(), "r")) {
                char line[512] = {};
                if (std::fgets(line, sizeof line, f))
                    if (const char* close = std::strrchr(line, ')')) states += close[2];
                std::fclose(f);
            }
        }
        closedir(tasks);
    }
    return states;
}

// Released large buffers are kept while a pool thread watches them and given
// back, with no further call, once large buffers go unused; then every pool
// thread sleeps. A forked child, which has no pool threads, keeps none.
static void kept_row_buffers_given_back() {
    auto warm = run_batch<double>(1000, 0, [](std::size_t i) -> Result<double> { return double(i); });
    CHECK(warm.ok());
    const std::size_t n = (std::size_t{16} << 20) / sizeof(double);
    const detail::KeptRows before = detail::kept_rows();
    const double* first = nullptr;
    {
        Rows<double> a(n);
        a.back() = 1.0;
        first = a.data();
    }
    {
        Rows<double> b(n);
        b.back() = 2.0;
        // The same pages again, unless they were given back in between.
        if (detail::kept_rows().releases == before.releases) CHECK(b.data() == first);
    }

    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        bool none = detail::kept_rows().bytes == 0;
        {
            Rows<double> c(n);
            c.back() = 3.0;
        }
        none = none && detail::kept_rows().bytes == 0;
        _exit(none ? 0 : 1);
    }
    int status = 0;
    CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Waits for events, not for a set time; the bound only ends a test that fails.
    auto wait_for = [](auto done) {
        for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    CHECK(wait_for([] { return detail::kept_rows().bytes == 0; }));
    CHECK(detail::kept_rows().releases > before.releases);
    CHECK(wait_for([] { return other_thread_states().find_first_not_of("S") == std::string::npos; }));
}
#endif

template <std::size_t N>
static bool same_bits(const std::array<std::array<double, N>, N>& a, const std::array<std::array<double, N>, N>& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

template <std::size_t N>
static void identity_products() {
    using M = std::array<std::array<double, N>, N>;
    M id{}, a{}, positive{};
    for (std::size_t i = 0; i < N; ++i) {
        id[i][i] = 1.0;
        for (std::size_t j = 0; j < N; ++j) {
            a[i][j] = (i + j) % 3 == 0 ? -0.0 : std::ldexp(1.0 + 0.1 * i, int(j) * 300 - 700) * (j % 2 ? -1 : 1);
            positive[i][j] = a[i][j] == 0.0 ? 0.0 : a[i][j];
        }
    }
    auto multiply = [](const M& p, const M& q) {
        if constexpr (N == 3)
            return matrix_multiply_3x3(p, q);
        else
            return matrix_multiply_6x6(p, q);
    };
    auto left = multiply(id, a);
    auto right = multiply(a, id);
    // Bit for bit, except that -0.0 comes out as +0.0.
    CHECK(left.ok() && same_bits(*left, positive));
    CHECK(right.ok() && same_bits(*right, positive));
}

static void matrix_routines() {
    identity_products<3>();
    identity_products<6>();

    // Elements accumulate k = 0, 1, ... with one rounding each:
    // fma(x, x, -1 - 2^-29) keeps the 2^-60 that a rounded x*x loses.
    const double x = 1.0 + std::ldexp(1.0, -30);
    Mat3 l{}, r{};
    l[1] = {1.0, x, 0.0};
    r[0][2] = -1.0 - std::ldexp(1.0, -29);
    r[1][2] = x;
    auto p = matrix_multiply_3x3(l, r);
    CHECK(p.ok() && (*p)[1][2] == std::ldexp(1.0, -60));

    // A product against integer arithmetic (exact in doubles).
    Mat6 a6{}, b6{};
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            a6[i][j] = double(i * 7 - j * 3 + 1);
            b6[i][j] = double((i + 2) * (j - 4));
        }
    auto p6 = matrix_multiply_6x6(a6, b6);
    bool exact = p6.ok();
    for (int i = 0; exact && i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            long long sum = 0;
            for (int k = 0; k < 6; ++k) sum += (i * 7 - k * 3 + 1) * (k + 2) * (j - 4);
            exact = exact && (*p6)[i][j] == double(sum);
        }
    CHECK(exact);
    Vec6 v{1, -2, 3, -4, 5, -6};
    auto mv = matrix_vector_multiply(a6, v);
    bool mv_exact = mv.ok();
    for (int i = 0; mv_exact && i < 6; ++i) {
        long long sum = 0;
        for (int k = 0; k < 6; ++k) sum += (i * 7 - k * 3 + 1) * (k % 2 ? -(k + 1) : k + 1);
        mv_exact = (*mv)[i] == double(sum);
    }
    CHECK(mv_exact);

    // Checks run element by element: the first problem met decides.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Mat3 one{};
    for (auto& row : one) row = {1.0, 1.0, 1.0};
    Mat3 bad_left = one, bad_right = one;
    bad_left[2][0] = nan;   // needed from element [2][0] on
    bad_right[1][0] = nan;  // needed by element [0][0]
    auto e1 = matrix_multiply_3x3(bad_left, bad_right);
    CHECK(!e1.ok() && e1.error().display() == "right must be finite");
    Mat3 big = one;
    big[0][0] = 1e300;
    Mat3 big_right = one;
    big_right[0][0] = 1e300;
    big_right[2][1] = nan;  // only needed by element [0][1], after the overflow of [0][0]
    auto e2 = matrix_multiply_3x3(big, big_right);
    CHECK(!e2.ok() && e2.error().display() == "floating-point overflow in matrix_multiply");
    bad_left = one;
    bad_left[0][1] = std::numeric_limits<double>::infinity();
    auto e3 = matrix_multiply_3x3(bad_left, bad_right);  // left[0][1] is met after right[0][0], before right[1][0]
    CHECK(!e3.ok() && e3.error().display() == "left must be finite");

    Mat6 m6{};
    for (auto& row : m6) row = {1, 1, 1, 1, 1, 1};
    Vec6 v6{1, 1, 1, nan, 1, 1};
    Mat6 m6_late = m6;
    m6_late[3][0] = nan;
    auto e4 = matrix_vector_multiply(m6_late, v6);
    CHECK(!e4.ok() && e4.error().display() == "vector must be finite");
    Mat6 m6_early = m6;
    m6_early[0][2] = nan;
    auto e5 = matrix_vector_multiply(m6_early, v6);
    CHECK(!e5.ok() && e5.error().display() == "matrix must be finite");
    m6[1][0] = 1e308;
    Vec6 v6_big{10, 0, 0, 0, 0, 0};
    auto e6 = matrix_vector_multiply(m6, v6_big);
    CHECK(!e6.ok() && e6.error().display() == "floating-point overflow in matrix_vector_multiply");
}

int main() {
#if !defined(__SANITIZE_ADDRESS__)
    // First: these trials need a process without a default pool.
    fork_while_a_pool_is_built(0, 20);
    fork_while_a_pool_is_built(1000, 4);
#endif
    error_texts();
    order_and_first_failure();
    pools();
    work_on_idle_pools();
    reused_row_buffers();
#if !defined(__SANITIZE_ADDRESS__)
    forked_child();
    kept_row_buffers_given_back();
#endif
    matrix_routines();
    return check_report("test_batch");
}
