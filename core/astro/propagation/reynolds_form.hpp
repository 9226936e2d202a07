// Reynolds' form of the transition matrix inside the core, for the hand-over between the matrix
// forms: Reynolds' matrix with its estimate, in units of the initial state, and in quadruple
// precision from a final state of the arc. Not part of the interface.
#pragma once

#include <optional>

#include "../../error.hpp"
#include "../../math/linalg.hpp"
#include "../../math/quad.hpp"
#include "closed_forms.hpp"
#include "transition.hpp"

namespace orvik::transition {

// Estimated error of Reynolds' matrix Phi = Y(t) X, X the computed inverse of Y(0), relative to
// its largest entry, both in units of the initial length and speed (diagonal D = diag(|r0| x3,
// |v0| x3); the scaled matrix is D^-1 Phi D). The bounds are taken row by row in the scaled
// units through vectors such as |X| d.
// - Y(t) is formed from rounded states and rounded products: its entries are off by a few units
//   of 2^-52 times their sizes before cancellation, |Y|~; so is the product with X, six fused
//   multiply-adds. Together |dPhi| <= 2^-52 W |X| with W the sizes |Y(t)|~ weighted by 4 to 12.25
//   units, column by column (PRODUCT_ROUNDING, where they are derived; first order): where Y(t) X
//   cancels (a final state far from the initial one), this exceeds |Phi| by the factor the entries
//   lose.
// - X: the residual R = Y(0) X - I gives X - Y(0)^-1 = Y(0)^-1 R ~ X R to first order, so
//   dPhi = Y(t) (X - Y(0)^-1) ~ Phi R; exactly, Phi (I + R)^-1 R, whose second-order part is
//   counted too (a computed Phi whose column R has wiped out would hide the first-order one), and
//   no bound is given where the scaled residual's largest row sum reaches 1/2. The residual shows
//   what the elimination lost, which a condition number of Y(0) alone does not: partial pivoting
//   on the rows of Y(0), whose position and velocity rows differ in scale by |r0| / |v0|, can
//   spread rounding of the large rows over the small ones. The residual is itself rounded by at most 3 * 2^-52 |Y(0)|~ |X|, and
//   Y(0) is off from the exact one by up to 4.375 * 2^-52 |Y(0)|~ (componentwise conditioning,
//   after Skeel): |dPhi| <= |Phi| (|R| + 2^-52 W0 |X|), W0 the sizes |Y(0)|~ weighted by 3 to 7.5
//   units (RESIDUAL_ROUNDING).
// The two parts of the estimate, each relative to the size of Phi: `cancellation` for a final
// state rounded to 2^-52 (it grows in proportion to a larger error of the final state) and
// `conditioning`.
struct ReynoldsError {
    double cancellation;
    double conditioning;
    // For a final state off by `state_error` relative (position over |r|, velocity over |v|).
    double total(double state_error) const {
        return cancellation * std::max(1.0, state_error / ROUNDING) + conditioning;
    }
};

// Reynolds' matrix Y(t) Y(0)^-1 and the estimate of its error (reynolds_error), after the
// validation of state_transition_matrix_reynolds.
struct ReynoldsMatrix {
    Mat6 phi;
    ReynoldsError error;
    // The units of the estimate: |r0| and |v0|, or the circular speed for a state at rest.
    double length;
    double speed;
};

// Reynolds' matrix in units of the initial radius and the circular speed there, scaled back.
Result<ReynoldsMatrix> reynolds_in_initial_units(const Vec6& initial_state, double length, const Vec6& final_state,
                                                 double time, double mu);
// Reynolds' matrix in quadruple precision, in units of the initial radius and the circular speed
// there, rounded once to double, with the bound of its error relative to its largest entry in units
// of the initial length and speed.
struct ExtendedReynolds {
    Mat6 phi;      // in the caller's units
    double error;  // relative to its largest entry, in units of the initial length and speed
};

// `final_error[k]`: the bound of the error of component k of the final state, in its units. With
// `block_error`, also the bound of each block of the matrix (in the scaled units, not relative to
// its size: block_resolved).
Result<ExtendedReynolds> extended_reynolds(const Vec6& initial_state, double length, const quad* final_state,
                                           const double* final_error, double time, double mu,
                                           BlockSizes* block_error = nullptr);
// The same with the arc's own final state from quad universal variables, whose error is their
// relative bound of the position and of the velocity.
Result<ExtendedReynolds> extended_reynolds_of_arc(const Vec6& initial_state, double length,
                                                  const closed_form::ExtendedState& end, double time, double mu,
                                                  BlockSizes* block_error = nullptr);
// That matrix, where its estimate passes as returned.
std::optional<Mat6> reynolds_of_extended(const Vec6& initial_state, double length,
                                         const closed_form::ExtendedState& end, double time, double mu);

}  // namespace orvik::transition
