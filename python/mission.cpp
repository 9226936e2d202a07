// Python functions of the impulsive transfers, the time encodings and the
// flyby relations.
#include <span>

#include "../core/astro/encodings.hpp"
#include "../core/astro/flyby.hpp"
#include "../core/astro/transfers.hpp"
#include "binding/binding.hpp"

namespace orvik::py {

namespace {

// The span borrows the sequence's buffer without copying, so it is valid only while seq lives;
// every caller uses it within a single call.
std::span<const double> view(const FloatSeq& seq) { return {seq.data(), seq.size()}; }

// (total_delta_v, transfer_time, [impulses...])
template <std::size_t N>
PyObject* transfer_to_py(Result<ImpulsiveTransfer<N>>&& r) {
    if (!r.ok()) return raise(r.error());
    const ImpulsiveTransfer<N>& t = r.value();
    Ref impulses = Ref::steal(to_py(t.impulses));
    if (!impulses) return nullptr;
    return Py_BuildValue("(ddO)", t.total_delta_v, t.transfer_time, impulses.get());
}

// (totals (N,), times (N,), impulses (N, K))
template <std::size_t N>
PyObject* transfers_to_arrays(Result<Rows<ImpulsiveTransfer<N>>>&& r) {
    if (!r.ok()) return raise(r.error());
    const auto& rows = r.value();
    Rows<double> totals(rows.size());
    Rows<double> times(rows.size());
    Rows<std::array<double, N>> impulses(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        totals[i] = rows[i].total_delta_v;
        times[i] = rows[i].transfer_time;
        impulses[i] = rows[i].impulses;
    }
    // Each array is held by a Ref, so a failed conversion returns nullptr and the arrays already
    // made are released.
    Ref a = Ref::steal(to_array(std::move(totals)));
    if (!a) return nullptr;
    Ref b = Ref::steal(to_array(std::move(times)));
    if (!b) return nullptr;
    Ref c = Ref::steal(to_array(std::move(impulses)));
    if (!c) return nullptr;
    return PyTuple_Pack(3, a.get(), b.get(), c.get());
}

// (alphas, total_time)
PyObject* alpha_to_py(const AlphaEncoding& encoding) {
    // The Python result is the alpha list first, then the total time as a float.
    Ref alphas = Ref::steal(to_py(encoding.alphas));
    if (!alphas) return nullptr;
    return Py_BuildValue("(Od)", alphas.get(), encoding.total_time);
}

// ---------------------------------------------------------------------------
// Transfers

PyObject* hohmann_body(double r1, double r2, double mu) { return transfer_to_py(orvik::hohmann(r1, r2, mu)); }

// Errors from the core are raised inside transfer_to_py, so this wrapper needs no error check of
// its own.
PyObject* bielliptic_body(double r1, double r2, double rb, double mu) {
    return transfer_to_py(orvik::bielliptic(r1, r2, rb, mu));
}

PyObject* hohmann_batch_body(const Array1& r1, const Array1& r2, double mu, std::uint64_t workers) {
    // Both radius arrays are read with the lock held; their lengths are not compared here.
    const Rows<double> a = read_values(r1);
    const Rows<double> b = read_values(r2);
    // without_gil hands back the core Result, and transfers_to_arrays checks it only after the
    // lock is held again.
    return transfers_to_arrays(without_gil([&] { return orvik::hohmann_batch(a, b, mu, workers); }));
}

PyObject* bielliptic_batch_body(const Array1& r1, const Array1& r2, const Array1& rb, double mu,
                                std::uint64_t workers) {
    const Rows<double> a = read_values(r1);
    const Rows<double> b = read_values(r2);
    const Rows<double> c = read_values(rb);
    // The same pattern as hohmann_batch_body, with a third array of intermediate radii rb.
    return transfers_to_arrays(without_gil([&] { return orvik::bielliptic_batch(a, b, c, mu, workers); }));
}

// ---------------------------------------------------------------------------
// Time encodings

Result<std::vector<double>> direct_to_eta_body(const FloatSeq& times, double maximum_time) {
    // These three encodings return the core Result unconverted. Each passes a borrowed view of the
    // input, so the sequence must outlive the call.
    return orvik::direct_to_eta(view(times), maximum_time);
}

Result<std::vector<double>> eta_to_direct_body(const FloatSeq& etas, double maximum_time) {
    return orvik::eta_to_direct(view(etas), maximum_time);
}

Result<std::vector<double>> alpha_to_direct_body(const FloatSeq& alphas, double total_time) {
    return orvik::alpha_to_direct(view(alphas), total_time);
}

// direct_to_alpha yields two values, the alphas and a total time, so unlike the other encodings it
// is converted here with alpha_to_py.
PyObject* direct_to_alpha_body(const FloatSeq& times) {
    auto r = orvik::direct_to_alpha(view(times));
    if (!r.ok()) return raise(r.error());
    return alpha_to_py(r.value());
}

PyObject* direct_to_eta_batch_body(const FloatRows& times, double maximum_time, std::uint64_t workers) {
    // The whole output of the core batch, success or error, goes to to_py; the same holds for the
    // next two batch encodings.
    return to_py(without_gil([&] { return orvik::direct_to_eta_batch(times, maximum_time, workers); }));
}

PyObject* eta_to_direct_batch_body(const FloatRows& etas, double maximum_time, std::uint64_t workers) {
    return to_py(without_gil([&] { return orvik::eta_to_direct_batch(etas, maximum_time, workers); }));
}

PyObject* alpha_to_direct_batch_body(const FloatRows& alphas, double total_time, std::uint64_t workers) {
    return to_py(without_gil([&] { return orvik::alpha_to_direct_batch(alphas, total_time, workers); }));
}

PyObject* direct_to_alpha_batch_body(const FloatRows& times, std::uint64_t workers) {
    // The Result is checked only after the lock is back. On success each encoding becomes an
    // (alphas, total_time) tuple in a list.
    auto r = without_gil([&] { return orvik::direct_to_alpha_batch(times, workers); });
    if (!r.ok()) return raise(r.error());
    return list_of(r.value(), alpha_to_py);
}

// ---------------------------------------------------------------------------
// Flyby relations

Result<double> flyby_delta_v_body(const FloatSeq& incoming, const FloatSeq& outgoing, double mu,
                                  double safe_radius) {
    // Incoming is checked before outgoing, so with both vectors of the wrong length the incoming
    // error is the one reported.
    ORVIK_TRY(Vec3 in, fixed<3>(incoming));
    ORVIK_TRY(Vec3 out, fixed<3>(outgoing));
    return orvik::flyby_delta_v(in, out, mu, safe_radius);
}

Result<FlybyConstraints> flyby_constraints_body(const FloatSeq& incoming, const FloatSeq& outgoing, double mu,
                                                double safe_radius) {
    ORVIK_TRY(Vec3 in, fixed<3>(incoming));
    ORVIK_TRY(Vec3 out, fixed<3>(outgoing));
    return orvik::flyby_constraints(in, out, mu, safe_radius);
}

// Same 3-value checks as flyby_constraints_body. The shape of the Jacobian comes from the core
// function.
Result<FlybyJacobian> flyby_constraints_jacobian_body(const FloatSeq& incoming, const FloatSeq& outgoing,
                                                      double mu, double safe_radius) {
    ORVIK_TRY(Vec3 in, fixed<3>(incoming));
    ORVIK_TRY(Vec3 out, fixed<3>(outgoing));
    return orvik::flyby_constraints_jacobian(in, out, mu, safe_radius);
}

// The second vector is the planet's velocity, not an outgoing velocity. periapsis_radius, beta and
// mu pass to the core unchanged.
Result<Vec3> flyby_outgoing_velocity_body(const FloatSeq& incoming, const FloatSeq& planet_velocity,
                                          double periapsis_radius, double beta, double mu) {
    ORVIK_TRY(Vec3 in, fixed<3>(incoming));
    ORVIK_TRY(Vec3 planet, fixed<3>(planet_velocity));
    return orvik::flyby_outgoing_velocity(in, planet, periapsis_radius, beta, mu);
}

PyObject* flyby_delta_v_batch_body(const Array2& incoming, const Array2& outgoing, double mu, double safe_radius,
                                   std::uint64_t workers) {
    // Each input must have rows of 3 values. The row counts of the two arrays are not compared
    // here.
    ORVIK_PY_TRY(auto in, read_rows<3>(incoming));
    ORVIK_PY_TRY(auto out, read_rows<3>(outgoing));
    // The batch output goes straight to to_array, and only the core call runs with the lock
    // released.
    return to_array(without_gil([&] { return orvik::flyby_delta_v_batch(in, out, mu, safe_radius, workers); }));
}

PyObject* flyby_constraints_batch_body(const Array2& incoming, const Array2& outgoing, double mu,
                                       double safe_radius, std::uint64_t workers) {
    ORVIK_PY_TRY(auto in, read_rows<3>(incoming));
    ORVIK_PY_TRY(auto out, read_rows<3>(outgoing));
    return to_array(
        without_gil([&] { return orvik::flyby_constraints_batch(in, out, mu, safe_radius, workers); }));
}

PyObject* flyby_constraints_jacobian_batch_body(const Array2& incoming, const Array2& outgoing, double mu,
                                                double safe_radius, std::uint64_t workers) {
    ORVIK_PY_TRY(auto in, read_rows<3>(incoming));
    ORVIK_PY_TRY(auto out, read_rows<3>(outgoing));
    return to_array(
        without_gil([&] { return orvik::flyby_constraints_jacobian_batch(in, out, mu, safe_radius, workers); }));
}

PyObject* flyby_outgoing_velocity_batch_body(const Array2& incoming, const Array2& planet_velocity,
                                             const Array1& periapsis_radius, const Array1& beta, double mu,
                                             std::uint64_t workers) {
    ORVIK_PY_TRY(auto in, read_rows<3>(incoming));
    ORVIK_PY_TRY(auto planet, read_rows<3>(planet_velocity));
    // The radii and angles are read without length checks, so their agreement with the velocity
    // rows is left to the core batch.
    const Rows<double> radii = read_values(periapsis_radius);
    const Rows<double> angles = read_values(beta);
    return to_array(without_gil(
        [&] { return orvik::flyby_outgoing_velocity_batch(in, planet, radii, angles, mu, workers); }));
}

}  // namespace

ORVIK_DEF(hohmann, hohmann_body,
          "hohmann(r1, r2, mu)\n--\n\n"
          "Return `(total_delta_v, transfer_time, impulses)` for a Hohmann transfer.");
ORVIK_DEF(hohmann_batch, hohmann_batch_body,
          "hohmann_batch(r1, r2, mu, workers=0)\n--\n\nBatch-evaluate Hohmann transfers.");
ORVIK_DEF(bielliptic, bielliptic_body,
          "bielliptic(r1, r2, rb, mu)\n--\n\n"
          "Return `(total_delta_v, transfer_time, impulses)` for a bi-elliptic transfer.");
ORVIK_DEF(bielliptic_batch, bielliptic_batch_body,
          "bielliptic_batch(r1, r2, rb, mu, workers=0)\n--\n\nBatch-evaluate bi-elliptic transfers.");

ORVIK_DEF(alpha_to_direct, alpha_to_direct_body,
          "alpha_to_direct(alphas, total_time)\n--\n\nDecode alpha time variables.");
ORVIK_DEF(alpha_to_direct_batch, alpha_to_direct_batch_body,
          "alpha_to_direct_batch(alphas, total_time, workers=0)\n--\n\nBatch-decode alpha time vectors.");
ORVIK_DEF(direct_to_alpha, direct_to_alpha_body,
          "direct_to_alpha(times)\n--\n\nEncode direct leg times, returning `(alphas, total_time)`.");
ORVIK_DEF(direct_to_alpha_batch, direct_to_alpha_batch_body,
          "direct_to_alpha_batch(times, workers=0)\n--\n\n"
          "Batch-encode direct time vectors as alpha variables.");
ORVIK_DEF(eta_to_direct, eta_to_direct_body,
          "eta_to_direct(etas, maximum_time)\n--\n\nDecode eta time variables.");
ORVIK_DEF(eta_to_direct_batch, eta_to_direct_batch_body,
          "eta_to_direct_batch(etas, maximum_time, workers=0)\n--\n\nBatch-decode eta time vectors.");
ORVIK_DEF(direct_to_eta, direct_to_eta_body,
          "direct_to_eta(times, maximum_time)\n--\n\nEncode direct leg times as eta variables.");
ORVIK_DEF(direct_to_eta_batch, direct_to_eta_batch_body,
          "direct_to_eta_batch(times, maximum_time, workers=0)\n--\n\n"
          "Batch-encode direct time vectors as eta variables.");

ORVIK_DEF(flyby_constraints, flyby_constraints_body,
          "flyby_constraints(incoming, outgoing, mu, safe_radius)\n--\n\n"
          "Return speed-equality and minimum-turn flyby constraints.");
ORVIK_DEF(flyby_constraints_batch, flyby_constraints_batch_body,
          "flyby_constraints_batch(incoming, outgoing, mu, safe_radius, workers=0)\n--\n\n"
          "Batch-evaluate flyby constraints.");
ORVIK_DEF(flyby_constraints_jacobian, flyby_constraints_jacobian_body,
          "flyby_constraints_jacobian(incoming, outgoing, mu, safe_radius)\n--\n\n"
          "Return the row-major two-by-six flyby constraint Jacobian.");
ORVIK_DEF(flyby_constraints_jacobian_batch, flyby_constraints_jacobian_batch_body,
          "flyby_constraints_jacobian_batch(incoming, outgoing, mu, safe_radius, workers=0)\n--\n\n"
          "Batch-evaluate flyby constraint Jacobians.");
ORVIK_DEF(flyby_delta_v, flyby_delta_v_body,
          "flyby_delta_v(incoming, outgoing, mu, safe_radius)\n--\n\n"
          "Return the minimum powered-flyby delta-v.");
ORVIK_DEF(flyby_delta_v_batch, flyby_delta_v_batch_body,
          "flyby_delta_v_batch(incoming, outgoing, mu, safe_radius, workers=0)\n--\n\n"
          "Batch-evaluate powered-flyby delta-v.");
ORVIK_DEF(flyby_outgoing_velocity, flyby_outgoing_velocity_body,
          "flyby_outgoing_velocity(incoming, planet_velocity, periapsis_radius, beta, mu)\n--\n\n"
          "Map an incoming inertial velocity through an unpowered flyby.");
ORVIK_DEF(flyby_outgoing_velocity_batch, flyby_outgoing_velocity_batch_body,
          "flyby_outgoing_velocity_batch(incoming, planet_velocity, periapsis_radius, beta, mu, workers=0)"
          "\n--\n\nBatch-map incoming velocities through unpowered flybys.");

}  // namespace orvik::py
