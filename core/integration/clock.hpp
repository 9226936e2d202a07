// The clock of a step-by-step integration, kept as an unevaluated sum
// high + low of two doubles.
//
// An integrator that advances its time by t <- fl(t + h) loses the rounding of
// every sum: the state is carried over h while the clock moves by a slightly
// different amount, up to half an ulp of t per step. Far from time zero (a
// time in seconds since an epoch, say) the loss piles up into a shift of the
// state along its path. Keeping the rounding error of each sum in `low`
// makes high + low the exact sum of the steps to within an ulp of an ulp, so
// the steps stay those of the step rule and the interval integrated is the
// one requested. `high` is always the double nearest the clock, the time at
// which time-dependent forces are evaluated.
//
// The error-free sum is Knuth's TwoSum (The Art of Computer Programming,
// vol. 2, section 4.2.2, Theorem B; also Dekker, "A floating-point technique
// for extending the available precision", Numer. Math. 18, 1971): for doubles
// a and b, s = fl(a + b) and e = (a - (s - bv)) + (b - bv) with bv = s - a
// give a + b = s + e exactly, in round-to-nearest without contraction.
#pragma once

namespace orvik {

namespace clock_detail {

// s + e = a + b exactly, s = fl(a + b).
inline void two_sum(double a, double b, double& s, double& e) {
    s = a + b;
    const double bv = s - a;
    const double av = s - bv;
    e = (a - av) + (b - bv);
}

}  // namespace clock_detail

struct CompensatedClock {
    double high = 0.0;
    double low = 0.0;

    // The clock moves by h: high + low + h, renormalised so that high is the
    // nearest double and |low| <= ulp(high) / 2.
    void advance(double h) {
        double s, e;
        clock_detail::two_sum(high, h, s, e);
        clock_detail::two_sum(s, e + low, high, low);
    }

    // The clock after an accepted step of h; the last step of an interval ends
    // on `end` itself.
    CompensatedClock after(double h, bool last, double end) const {
        if (last) return CompensatedClock{end, 0.0};
        CompensatedClock next = *this;
        next.advance(h);
        return next;
    }

    // The time left until `time`, time - (high + low), rounded: the
    // difference time - high exactly (TwoSum), less low, in one rounding of
    // the small correction and one of the result.
    double until(double time) const {
        double d, e;
        clock_detail::two_sum(time, -high, d, e);
        return d + (e - low);
    }
};

}  // namespace orvik
