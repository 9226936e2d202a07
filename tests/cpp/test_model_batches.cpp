// The batch drivers of the natural and zero-order-hold models: every row is
// what the model gives for that row alone, the paired lengths are checked in
// argument order before the workers limit, the error is the lowest failing
// row's, and the transition matrices of a batch are the derivatives of its
// final states (central differences of the plain propagation).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "dynamics/natural.hpp"
#include "dynamics/natural_propagation.hpp"
#include "dynamics/zoh.hpp"
#include "dynamics/zoh_schedule.hpp"
#include "leg/zoh.hpp"

using namespace orvik;

namespace {

constexpr std::uint64_t kWorkers[] = {0, 1, 3};

bool is_mismatch(const CoreError& e, std::uint64_t expected, std::uint64_t got) {
    return e.kind() == ErrorKind::DimensionMismatch && e.first() == expected && e.second() == got;
}

// This compares the whole display text, so rewording the message breaks these checks.
bool is_workers_limit(const CoreError& e) { return e.display() == "invalid workers: must not exceed 1024"; }

// Each row depends on i, so a batch that swapped or repeated rows would be caught. Row 0 is {0.8,
// 0, 0, 0, 0.9, 0.03}, with radius 0.8, so no row sits at the origin.
std::vector<Vec6> sample_states(std::size_t n) {
    std::vector<Vec6> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 0.1 * static_cast<double>(i);
        out[i] = {0.8 + 0.05 * a, 0.1 * std::sin(a), 0.02 * a, -0.05 * a, 0.9 + 0.01 * a, 0.03};
    }
    return out;
}

void natural_rows_match_the_model() {
    const std::vector<Vec6> states = sample_states(9);
    std::vector<double> times(states.size());
    // Each row gets its own time (0, 0.3, ..., 2.4), so a bicircular batch that reused one time
    // for all rows would fail.
    for (std::size_t i = 0; i < times.size(); ++i) times[i] = 0.3 * static_cast<double>(i);
    const BcpParameters bcp{0.0121, 328900.5, 388.8, -0.925};
    for (std::uint64_t workers : kWorkers) {
        auto kepler = kepler_rhs_batch(states, {1.0}, workers);
        auto cr3bp = cr3bp_rhs_batch(states, {0.0121}, workers);
        auto bicircular = bcp_rhs_batch(times, states, bcp, workers);
        auto jacobi = cr3bp_jacobi_constant_batch(states, 0.0121, workers);
        auto potential = cr3bp_effective_potential_batch(states, 0.0121, workers);
        CHECK(kepler.ok() && cr3bp.ok() && bicircular.ok() && jacobi.ok() && potential.ok());
        // This skips the row loop after a failed batch, since dereferencing an error result is not
        // allowed.
        if (!(kepler.ok() && cr3bp.ok() && bicircular.ok() && jacobi.ok() && potential.ok())) continue;
        CHECK(kepler->size() == states.size() && jacobi->size() == states.size());
        for (std::size_t i = 0; i < states.size(); ++i) {
            // Equality is exact: every batch row must be bit-identical to the single-row model
            // call, whatever the worker count.
            CHECK((*kepler)[i] == *KeplerDynamics::rhs(0.0, states[i], {1.0}));
            CHECK((*cr3bp)[i] == *Cr3bpDynamics::rhs(0.0, states[i], {0.0121}));
            CHECK((*bicircular)[i] == *BcpDynamics::rhs(times[i], states[i], bcp));
            CHECK((*jacobi)[i] == *cr3bp_jacobi_constant(states[i], 0.0121));
            CHECK((*potential)[i] == *cr3bp_effective_potential(states[i], 0.0121));
        }
    }
}

void natural_errors() {
    std::vector<Vec6> states = sample_states(6);
    const std::vector<double> times(5, 0.0);
    // The pairing is checked before the workers limit.
    auto paired = bcp_rhs_batch(times, states, {0.0121, 1.0, 4.0, 1.0}, 5000);
    CHECK(!paired.ok() && is_mismatch(paired.error(), 6, 5));
    // With matching lengths, the only fault left is the worker count.
    auto limit = kepler_rhs_batch(states, {1.0}, 5000);
    CHECK(!limit.ok() && is_workers_limit(limit.error()));
    // Two failing rows with different errors: the lower one is reported.
    states[4][0] = NAN;
    states[2] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    // The expected error comes from row 2 alone, so the check does not depend on the error's
    // wording.
    auto lowest_expected = KeplerDynamics::rhs(0.0, states[2], {1.0});
    CHECK(!lowest_expected.ok());
    for (std::uint64_t workers : kWorkers) {
        auto r = kepler_rhs_batch(states, {1.0}, workers);
        // Even when rows run in parallel and row 4 could finish first, the reported error must be
        // row 2's.
        CHECK(!r.ok() && !lowest_expected.ok() && r.error() == lowest_expected.error());
    }
}

void propagation_batches() {
    const std::vector<Vec6> states = sample_states(4);
    const std::vector<double> final_times{0.5, 1.0, 1.5, 2.0};
    IntegrationOptions options;
    // These tight tolerances keep integration noise small next to the finite-difference step used
    // below, for example 1e-13 / (2 * 1e-6) is about 5e-8, well under the 1e-6 bound.
    options.relative_tolerance = 1e-13;
    options.absolute_tolerance = 1e-13;
    const Cr3bpParameters mu{0.0121};
    for (std::uint64_t workers : kWorkers) {
        auto plain = propagate_cr3bp_batch(states, final_times, mu, 0.0, options, workers);
        auto with_stm = propagate_cr3bp_with_stm_batch(states, final_times, mu, 0.0, options, workers);
        CHECK(plain.ok() && with_stm.ok());
        if (!plain.ok() || !with_stm.ok()) continue;
        // The batch with matrices returns two parallel vectors, one state and one matrix per row.
        CHECK(with_stm->states.size() == 4 && with_stm->stms.size() == 4);
        for (std::size_t i = 0; i < states.size(); ++i) {
            CHECK((*plain)[i] == *propagate_cr3bp_row(states[i], final_times[i], mu, 0.0, options));
            auto row = propagate_cr3bp_with_stm_row(states[i], final_times[i], mu, 0.0, options);
            CHECK(row.ok() && with_stm->states[i] == row->state && with_stm->stms[i] == row->stm);
        }
    }
    // Column j of the matrix is d(final state)/d(initial state j).
    auto with_stm = propagate_cr3bp_with_stm_batch(states, final_times, mu, 0.0, options, 1);
    CHECK(with_stm.ok());
    if (with_stm.ok()) {
        double worst = 0.0;
        for (std::size_t i = 0; i < states.size(); ++i) {
            for (std::size_t j = 0; j < 6; ++j) {
                // With a central difference of step h, the truncation error is O(h^2) and the
                // rounding error is about tolerance / h. Both stay below the 1e-6 bound at h =
                // 1e-6.
                const double h = 1e-6;
                Vec6 up = states[i], down = states[i];
                up[j] += h;
                down[j] -= h;
                auto fp = propagate_cr3bp_row(up, final_times[i], mu, 0.0, options);
                auto fm = propagate_cr3bp_row(down, final_times[i], mu, 0.0, options);
                CHECK(fp.ok() && fm.ok());
                if (!fp.ok() || !fm.ok()) continue;
                for (std::size_t k = 0; k < 6; ++k) {
                    const double fd = ((*fp)[k] - (*fm)[k]) / (2.0 * h);
                    // The matrix is indexed [row k][column j], so entry (k, j) holds d final[k] /
                    // d initial[j].
                    worst = std::max(worst, std::fabs(with_stm->stms[i][k][j] - fd));
                }
            }
        }
        CHECK(worst < 1e-6);
    }
    // Only 3 of the 4 final times are passed, together with 5000 workers, so the length mismatch
    // (4, 3) must win over the worker limit.
    auto paired = propagate_kepler_dynamics_with_stm_batch(states, {final_times.data(), 3}, {1.0}, 0.0, options,
                                                            5000);
    CHECK(!paired.ok() && is_mismatch(paired.error(), 4, 3));
}

void zoh_rhs_batches() {
    const std::size_t n = 5;
    std::vector<std::array<double, 7>> states(n);
    std::vector<double> thrust(n);
    std::vector<ZohDirection> directions(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = static_cast<double>(i);
        states[i] = {1.0 + 0.01 * a, 0.02 * a, 0.0, 0.0, 1.0, 0.01 * a, 0.9};
        thrust[i] = 0.01 * a;
        directions[i] = {std::cos(a), std::sin(a), 0.1};
    }
    for (std::uint64_t workers : kWorkers) {
        auto kepler = zoh_kepler_rhs_batch(states, thrust, directions, 0.2, workers);
        auto cr3bp = zoh_cr3bp_rhs_batch(states, thrust, directions, 0.2, 0.0121, workers);
        CHECK(kepler.ok() && cr3bp.ok());
        if (!kepler.ok() || !cr3bp.ok()) continue;
        for (std::size_t i = 0; i < n; ++i) {
            const ZohDirection& d = directions[i];
            // Each single-row call gets the row's thrust and direction with the shared 0.2
            // appended after them as the last parameter.
            CHECK((*kepler)[i] == *ZohKeplerDynamics::rhs(0.0, states[i], {thrust[i], d[0], d[1], d[2], 0.2}));
            CHECK((*cr3bp)[i] ==
                  *ZohCr3bpDynamics::rhs(0.0, states[i], {thrust[i], d[0], d[1], d[2], 0.2, 0.0121}));
        }
    }
    // Thrust before directions, both before the workers limit.
    auto both = zoh_kepler_rhs_batch(states, {thrust.data(), 4}, {directions.data(), 3}, 0.2, 5000);
    CHECK(!both.ok() && is_mismatch(both.error(), 5, 4));
    // Here only the directions are short, so their length 3 is reported.
    auto direction = zoh_equinoctial_rhs_batch(states, thrust, {directions.data(), 3}, 0.2, 5000);
    CHECK(!direction.ok() && is_mismatch(direction.error(), 5, 3));
    std::vector<std::array<double, 6>> sail{{1.0, 0.0, 0.0, 0.0, 1.0, 0.0}, {0.9, 0.1, 0.0, 0.0, 1.0, 0.0}};
    const std::vector<double> alpha{0.3, -0.2}, beta{0.1, 0.4};
    // Row 1 must use alpha[1] and beta[1], the second entry of each paired vector.
    auto sails = zoh_solar_sail_rhs_batch(sail, alpha, beta, 0.05, 0);
    CHECK(sails.ok() && (*sails)[1] == *ZohSolarSailDynamics::rhs(0.0, sail[1], {-0.2, 0.4, 0.05}));
    auto beta_short = zoh_solar_sail_rhs_batch(sail, alpha, {beta.data(), 1}, 0.05, 0);
    CHECK(!beta_short.ok() && is_mismatch(beta_short.error(), 2, 1));
}

void schedule_batches() {
    ZohBatchShared shared;
    shared.options.relative_tolerance = 1e-12;
    shared.options.absolute_tolerance = 1e-12;
    std::vector<ZohBatchRow<7>> rows(3);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].state = {1.0, 0.0, 0.0, 0.0, 1.0 + 0.01 * static_cast<double>(i), 0.0, 1.0};
        rows[i].boundaries = {0.0, 0.4, 0.9};
        rows[i].controls = {{0.05, 1.0, 0.0, 0.0}, {0.02, 0.0, 1.0, 0.0}};
    }
    // Row 1 has decreasing boundaries, row 2 a short control row.
    rows[1].boundaries = {0.0, 0.9, 0.4};
    // This control row has three entries where the others have four.
    rows[2].controls[0] = {0.05, 1.0, 0.0};
    // The row-1 error is taken from a single-row run, and it is the lowest failing row.
    auto lowest = propagate_zoh_kepler_batch_row(shared, 0.1, rows[1]);
    CHECK(!lowest.ok());
    for (std::uint64_t workers : kWorkers) {
        auto r = propagate_zoh_kepler_batch(rows, shared, 0.1, workers);
        CHECK(!r.ok() && !lowest.ok() && r.error() == lowest.error());
        // Row 0 alone succeeds, so the full batch fails only because of rows 1 and 2.
        auto first = propagate_zoh_kepler_batch({rows.data(), 1}, shared, 0.1, workers);
        CHECK(first.ok() && (*first)[0] == *propagate_zoh_kepler_batch_row(shared, 0.1, rows[0]));
    }
}

void leg_batches() {
    std::vector<ZohLeg> legs;
    for (int i = 0; i < 3; ++i) {
        // The three legs differ only in the component 1.0 + 0.01 * i of the third argument.
        auto leg = new_zoh_leg_kepler({1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0},
                                      {{0.02, 0.0, 1.0, 0.0}, {0.01, -1.0, 0.0, 0.0}},
                                      {0.0, 1.0 + 0.01 * i, 0.0, -1.0, 0.0, 0.0, 0.97}, {0.0, 0.8, 1.57}, {0.1}, 0.5,
                                      IntegrationOptions{});
        CHECK(leg.ok());
        if (leg.ok()) legs.push_back(std::move(leg).value());
    }
    for (std::uint64_t workers : kWorkers) {
        auto mismatch = zoh_leg_mismatch_constraints_batch(legs, workers);
        auto jacobian = zoh_leg_mismatch_jacobian_batch(legs, workers);
        CHECK(mismatch.ok() && jacobian.ok() && mismatch->size() == legs.size());
        if (!mismatch.ok() || !jacobian.ok()) continue;
        for (std::size_t i = 0; i < legs.size(); ++i) {
            CHECK((*mismatch)[i] == *zoh_leg_mismatch_constraints(legs[i]));
            // Only the control block of each Jacobian is compared against the single-leg call.
            CHECK((*jacobian)[i].control_block == zoh_leg_mismatch_jacobian(legs[i])->control_block);
        }
    }
    // With 0 workers, the error must be the same one a single leg gives for the argument 1.
    auto history = zoh_leg_state_history_batch(legs, 1, 0);
    CHECK(!history.ok() && history.error() == zoh_leg_state_history(legs[0], 1).error());
    // The same failing argument with 5000 workers reports the worker limit instead, so the limit
    // is checked before any leg runs.
    auto limit = zoh_leg_state_history_batch(legs, 1, 5000);
    CHECK(!limit.ok() && is_workers_limit(limit.error()));
}

}  // namespace

// Each group records failures through CHECK and carries on, and check_report's return value
// becomes the exit status.
int main() {
    natural_rows_match_the_model();
    natural_errors();
    propagation_batches();
    zoh_rhs_batches();
    schedule_batches();
    leg_batches();
    return check_report("test_model_batches");
}
