// Batch execution: evaluate a row operation over N rows, on the calling thread
// or on a worker pool, keeping results in row order and reporting the error of
// the lowest failing row.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "error.hpp"
#include "rows.hpp"

namespace orvik {

inline constexpr std::uint64_t MAX_BATCH_WORKERS = 1024;

// InvalidArgument "workers" ("must not exceed 1024") above MAX_BATCH_WORKERS.
Status check_workers(std::uint64_t workers);

// DimensionMismatch(first, second) unless two paired inputs have equal length.
Status check_paired(std::size_t first, std::size_t second);

class WorkerPool;

// The cached pool of exactly `workers` threads (2 <= workers <= 1024), named
// "orvik-batch-{workers}-{index}"; built on first use and kept for the process.
Result<WorkerPool*> batch_worker_pool(std::uint64_t workers);

namespace detail {

using RangeFn = void (*)(void* context, std::size_t begin, std::size_t end);

// Runs fn over [0, n) following the workers rule (sequential for n < 2 or
// workers == 1, default pool for 0, cached pool otherwise). The caller has
// already checked `workers`. An exception thrown by fn on any thread is
// rethrown here, on the calling thread, once every range has finished.
Status dispatch(std::size_t n, std::uint64_t workers, RangeFn fn, void* context);

// Runs fn over [0, n) on the pool that `workers` names when that pool is
// already built and no other caller is using it at this moment; otherwise
// (workers == 1, fewer than two items, no such pool yet, the pool busy, or
// workers out of range) on the calling thread. It never waits for another
// caller's map and never builds a pool, so it suits work done while the
// caller holds a lock that the pool's other callers may be waiting for. An
// exception thrown by fn is rethrown here once every range has finished.
void run_if_idle(std::size_t n, std::uint64_t workers, RangeFn fn, void* context);

// Keeps the error of the lowest failing row.
class FirstFailure {
public:
    explicit FirstFailure(std::size_t rows) : lowest_(rows) {}
    void record(std::size_t row, CoreError&& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (row < lowest_) {
            lowest_ = row;
            error_.emplace(std::move(error));
        }
    }
    bool failed() const { return error_.has_value(); }
    CoreError take() { return std::move(*error_); }

private:
    std::mutex mutex_;
    std::size_t lowest_;
    std::optional<CoreError> error_;
};

}  // namespace detail

namespace detail {

// Runs kernel(begin, end, out, failure) over the ranges of [0, n) that
// dispatch hands out.
template <class Out, class Kernel>
Status evaluate_ranges(std::size_t n, std::uint64_t workers, Kernel& kernel, Out* out, FirstFailure& failure) {
    struct Context {
        Kernel* kernel;
        Out* out;
        FirstFailure* failure;
    } context{&kernel, out, &failure};
    auto range = [](void* raw, std::size_t begin, std::size_t end) {
        auto* ctx = static_cast<Context*>(raw);
        (*ctx->kernel)(begin, end, ctx->out, *ctx->failure);
    };
    return dispatch(n, workers, range, &context);
}

// The row loop shared by the batch drivers: op(i) -> Result<Out> into out[i].
template <class Out, class Op>
Status evaluate_rows(std::size_t n, std::uint64_t workers, Op& op, Out* out, FirstFailure& failure) {
    auto rows = [&op](std::size_t begin, std::size_t end, Out* values, FirstFailure& failed) {
        for (std::size_t i = begin; i < end; ++i) {
            auto r = op(i);
            if (r.ok())
                values[i] = std::move(r).value();
            else
                failed.record(i, std::move(r).error());
        }
    };
    return evaluate_ranges(n, workers, rows, out, failure);
}

}  // namespace detail

// Evaluates op(i) -> Result<Out> for every row i in [0, n). Every row is
// evaluated even after a failure; the result is either all values in row order
// or the error of the lowest failing row. Checks `workers` first.
template <class Out, class Op>
Result<std::vector<Out>> run_batch(std::size_t n, std::uint64_t workers, Op&& op) {
    ORVIK_CHECK(check_workers(workers));
    std::vector<Out> out(n);
    detail::FirstFailure failure(n);
    ORVIK_CHECK(detail::evaluate_rows(n, workers, op, out.data(), failure));
    if (failure.failed()) return failure.take();
    return out;
}

// As run_batch, into uninitialised rows that the row evaluations fill: each
// page of the result is first written by the thread that computes its rows,
// and nothing is written twice. On failure the rows are dropped unread.
template <class Out, class Op>
Result<Rows<Out>> run_rows(std::size_t n, std::uint64_t workers, Op&& op) {
    ORVIK_CHECK(check_workers(workers));
    Rows<Out> out(n);
    detail::FirstFailure failure(n);
    ORVIK_CHECK(detail::evaluate_rows(n, workers, op, out.data(), failure));
    if (failure.failed()) return failure.take();
    return out;
}

// As run_rows for rows cheap enough that a Result per row shows: kernel(begin,
// end, out, failure) evaluates rows [begin, end) into out[begin..end) and
// records each failing row's error in `failure` itself.
template <class Out, class Kernel>
Result<Rows<Out>> run_rows_kernel(std::size_t n, std::uint64_t workers, Kernel&& kernel) {
    ORVIK_CHECK(check_workers(workers));
    Rows<Out> out(n);
    detail::FirstFailure failure(n);
    ORVIK_CHECK(detail::evaluate_ranges(n, workers, kernel, out.data(), failure));
    if (failure.failed()) return failure.take();
    return out;
}

// Paired variant: the two input lengths are compared before `workers`.
template <class Out, class Op>
Result<Rows<Out>> run_rows_paired(std::size_t first, std::size_t second, std::uint64_t workers, Op&& op) {
    ORVIK_CHECK(check_paired(first, second));
    return run_rows<Out>(first, workers, std::forward<Op>(op));
}

}  // namespace orvik
