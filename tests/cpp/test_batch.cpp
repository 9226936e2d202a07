// The worker pools and the batch driver, without the interpreter.
#include <atomic>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batch.hpp"
#include "check.hpp"
#include "error.hpp"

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
    auto paired = run_batch_paired<double>(5, 4, 5000, [](std::size_t) -> Result<double> { return 0.0; });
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
}

int main() {
    error_texts();
    order_and_first_failure();
    pools();
    return check_report("test_batch");
}
