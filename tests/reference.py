"""Independent references and error checks shared by the tests.

The references are written from the equations, never from the module: a classical
fixed-step Runge-Kutta integrator, an adaptive Taylor-series integrator of two-body
motion, the conversion of classical elements to a state through explicit rotations,
the point-mass field and the equations of the zero-order-hold models.
"""

import math

import numpy as np
import pytest


def notes(excinfo):
    """The notes that argument conversion added to a raised exception."""
    return getattr(excinfo.value, "__notes__", [])


def raises_exactly(exc, text, call, *args, **kwargs):
    """Call and require an exception of exactly the type `exc` whose message is `text`."""
    with pytest.raises(exc) as info:
        call(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text
    return info.value


# --- fixed-step integration ----------------------------------------------------------------------

def rk4_path(f, y0, t0, t1, steps, *args):
    """Classical fourth-order Runge-Kutta for y' = f(t, y, *args) with `steps` equal steps from t0
    to t1 (either direction): the states at the steps + 1 equally spaced times. y0 is one state or
    rows of states integrated at once."""
    h = (t1 - t0) / steps
    y = np.array(y0, dtype=float)
    path = [y]
    for k in range(steps):
        t = t0 + k * h
        k1 = f(t, y, *args)
        k2 = f(t + h / 2, y + h / 2 * k1, *args)
        k3 = f(t + h / 2, y + h / 2 * k2, *args)
        k4 = f(t + h, y + h * k3, *args)
        y = y + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
        path.append(y)
    return path


def rk4(f, y0, t0, t1, steps, *args):
    """The final state of `rk4_path`."""
    return rk4_path(f, y0, t0, t1, steps, *args)[-1]


# --- two-body motion -----------------------------------------------------------------------------

def point_mass(r, gm):
    """-gm r / |r|^3 for one position or rows of positions (..., 3)."""
    r = np.asarray(r, dtype=float)
    d = np.linalg.norm(r, axis=-1, keepdims=True)
    return -gm * r / d**3


def cr3bp_field(t, s, mu):
    """Circular restricted three-body motion in the rotating frame, for one state or rows (..., 6)."""
    x, y = s[..., 0], s[..., 1]
    vx, vy = s[..., 3], s[..., 4]
    p1 = s[..., :3] - np.array([-mu, 0.0, 0.0])
    p2 = s[..., :3] - np.array([1 - mu, 0.0, 0.0])
    a = point_mass(p1, 1 - mu) + point_mass(p2, mu)
    a[..., 0] += x + 2 * vy
    a[..., 1] += y - 2 * vx
    return np.concatenate([s[..., 3:], a], axis=-1)


def bcp_field(t, s, mu, mu_sun, rho_sun, omega_sun):
    """The three-body field plus the Sun's direct and indirect terms (bicircular model)."""
    f = cr3bp_field(t, s, mu)
    u = np.array([math.cos(omega_sun * t), math.sin(omega_sun * t), 0.0])
    f[..., 3:] += point_mass(s[..., :3] - rho_sun * u, mu_sun) - mu_sun * u / rho_sun**2
    return f


def rot1(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])


def rot3(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def elements_to_state(a, e, i, raan, argp, nu, mu):
    """Classical elements to a Cartesian state through explicit rotation matrices."""
    p = a * (1.0 - e * e)
    r = p / (1.0 + e * math.cos(nu))
    pos = np.array([r * math.cos(nu), r * math.sin(nu), 0.0])
    vel = math.sqrt(mu / p) * np.array([-math.sin(nu), e + math.cos(nu), 0.0])
    rot = rot3(raan) @ rot1(i) @ rot3(argp)
    return np.concatenate([rot @ pos, rot @ vel])


def taylor_two_body(state, time, mu, thrust=None, order=26, safety=0.2):
    """Adaptive Taylor-series integration of r'' = -mu r / |r|^3 (+ a constant thrust acceleration).

    The series of s = |r|^2 and w = s^(-3/2) follow from the power-rule
    recurrence; the step is a fraction of the estimated radius of convergence,
    so periapsis passages of very eccentric orbits get small steps by
    themselves. Backward time integrates the velocity-reversed state.
    """
    sign = 1.0 if time >= 0 else -1.0
    x = np.array(state[:3], dtype=float)
    v = np.array(state[3:], dtype=float) * sign
    remaining = abs(float(time))
    n = order
    p = -1.5
    ks = np.arange(n + 1, dtype=float)
    while remaining > 0.0:
        X = np.zeros((n + 1, 3))
        S = np.zeros(n + 1)
        W = np.zeros(n + 1)
        X[0], X[1] = x, v
        for k in range(n - 1):
            S[k] = np.sum(X[: k + 1] * X[k::-1])
            if k == 0:
                W[0] = S[0] ** p
            else:
                j = np.arange(1, k + 1)
                W[k] = np.sum((p * j - (k - j)) * S[1 : k + 1] * W[k - 1 :: -1]) / (k * S[0])
            acc = -mu * (W[k::-1] @ X[: k + 1])
            if thrust is not None and k == 0:
                acc = acc + thrust
            X[k + 2] = acc / ((k + 1) * (k + 2))
        # Maximum norms: squares of the high-order coefficients underflow in SI units.
        scale = np.abs(x).max()
        rho = min(math.exp((math.log(scale) - math.log(max(np.abs(X[k]).max(), 1e-300))) / k) for k in (n - 1, n))
        h = min(safety * rho, remaining)
        powers = h**ks
        x = powers @ X
        v = (ks[1:] * powers[:-1]) @ X[1:]
        remaining -= h
    return np.concatenate([x, v * sign])


# --- zero-order-hold models (NumPy, vectorised over leading axes) --------------------------------
# Parameters: the control row followed by the constants, [thrust, ux, uy, uz, c] (Kepler),
# [thrust, ux, uy, uz, c, mu] (CR3BP), [thrust, ur, ut, un, c] (equinoctial, mu = 1) and
# [alpha, beta, lightness] (solar sail). States carry the mass last, except the sail's.

def mass_rate(mass, thrust, mass_flow_coefficient):
    """dm/dt = -c T, smoothly switched off as the mass approaches zero."""
    return -(mass_flow_coefficient * thrust) * np.exp(-1.0 / (mass * 1e16))


def zoh_kepler(x, p):
    thrust, u, c = p[0], np.asarray(p[1:4], float), p[4]
    r, v, m = x[..., 0:3], x[..., 3:6], x[..., 6:7]
    rn = np.linalg.norm(r, axis=-1, keepdims=True)
    a = -r / rn**3 + thrust * u / m
    return np.concatenate([v, a, mass_rate(m, thrust, c)], axis=-1)


def zoh_cr3bp(x, p):
    thrust, u, c, mu = p[0], np.asarray(p[1:4], float), p[4], p[5]
    X, Y, Z = x[..., 0], x[..., 1], x[..., 2]
    vx, vy = x[..., 3], x[..., 4]
    m = x[..., 6]
    r1 = np.sqrt((X + mu) ** 2 + Y**2 + Z**2)
    r2 = np.sqrt((X - 1 + mu) ** 2 + Y**2 + Z**2)
    ax = X + 2 * vy - (1 - mu) * (X + mu) / r1**3 - mu * (X - 1 + mu) / r2**3
    ay = Y - 2 * vx - (1 - mu) * Y / r1**3 - mu * Y / r2**3
    az = -(1 - mu) * Z / r1**3 - mu * Z / r2**3
    acc = np.stack([ax, ay, az], axis=-1) + thrust * u / m[..., None]
    return np.concatenate([x[..., 3:6], acc, mass_rate(m, thrust, c)[..., None]], axis=-1)


def zoh_equinoctial(x, p):
    # Gauss variational equations of the modified equinoctial elements, mu = 1.
    thrust, ur, ut, un, c = p
    P, f, g, h, k, L, m = (x[..., i] for i in range(7))
    aR, aT, aN = thrust * ur / m, thrust * ut / m, thrust * un / m
    sL, cL = np.sin(L), np.cos(L)
    w = 1 + f * cL + g * sL
    s2 = 1 + h**2 + k**2
    hk = h * sL - k * cL
    q = np.sqrt(P)
    dp = 2 * P / w * q * aT
    df = q * (aR * sL + ((w + 1) * cL + f) * aT / w - hk * g * aN / w)
    dg = q * (-aR * cL + ((w + 1) * sL + g) * aT / w + hk * f * aN / w)
    dh = q * s2 * aN * cL / (2 * w)
    dk = q * s2 * aN * sL / (2 * w)
    dL = np.sqrt(P) * (w / P) ** 2 + q * hk * aN / w
    return np.stack([dp, df, dg, dh, dk, dL, mass_rate(m, thrust, c)], axis=-1)


def zoh_solar_sail(x, p):
    alpha, beta, lightness = p
    r, v = x[..., 0:3], x[..., 3:6]
    rn = np.linalg.norm(r, axis=-1, keepdims=True)
    hv = np.cross(r, v)
    rhat = r / rn
    hhat = hv / np.linalg.norm(hv, axis=-1, keepdims=True)
    that = np.cross(hhat, rhat)
    normal = (math.cos(alpha) * rhat + math.sin(alpha) * math.sin(beta) * that
              + math.sin(alpha) * math.cos(beta) * hhat)
    a = -r / rn**3 + math.cos(alpha) ** 2 * lightness / rn**2 * normal
    return np.concatenate([v, a], axis=-1)


# --- high-precision two-body solutions -----------------------------------------------------------
# mpmath is imported inside the functions, so tests that use them can skip cleanly without it.

def _mp_stumpff(z, mp):
    """Stumpff C(z) and S(z): power series for |z| < 1, closed forms beyond."""
    if abs(z) < 1:
        c = s = mp.mpf(0)
        term_c, term_s, k = mp.mpf(1) / 2, mp.mpf(1) / 6, 0
        while abs(term_c) > mp.mpf(10) ** (-mp.dps - 5):
            c, s = c + term_c, s + term_s
            k += 1
            term_c = term_c * (-z) / ((2 * k + 1) * (2 * k + 2))
            term_s = term_s * (-z) / ((2 * k + 2) * (2 * k + 3))
        return c, s
    w = mp.sqrt(abs(z))
    if z > 0:
        return (1 - mp.cos(w)) / z, (w - mp.sin(w)) / w**3
    return (mp.cosh(w) - 1) / (-z), (mp.sinh(w) - w) / w**3


def _arc_quantities(r0v, v0v, mu_, mp):
    """|r0|, r0 . v0, the reciprocal semi-major axis 2 / r0 - v0^2 / mu and sqrt(mu), in mpf."""
    r0 = mp.sqrt(sum(c * c for c in r0v))
    rv = sum(a * b for a, b in zip(r0v, v0v))
    return r0, rv, 2 / r0 - sum(c * c for c in v0v) / mu_, mp.sqrt(mu_)


def _universal_mp(r0v, v0v, mu_, t, dps, mp):
    """Universal-variable solution of Kepler's problem on mpf inputs, as a list of six mpf values."""
    r0, rv, alpha, sqrt_mu = _arc_quantities(r0v, v0v, mu_, mp)

    def kepler(chi):
        z = alpha * chi * chi
        c, s = _mp_stumpff(z, mp)
        time_of = rv / sqrt_mu * chi**2 * c + (1 - alpha * r0) * chi**3 * s + r0 * chi - sqrt_mu * t
        radius = chi**2 * c + rv / sqrt_mu * chi * (1 - z * s) + r0 * (1 - z * c)
        return time_of, radius

    sign = 1 if t > 0 else -1
    inner, outer = mp.mpf(0), sign * sqrt_mu * abs(t) / r0
    while sign * kepler(outer)[0] < 0:  # F(0) = -sqrt(mu) t has the other sign
        inner, outer = outer, 2 * outer
    lo, hi = min(inner, outer), max(inner, outer)
    chi = (lo + hi) / 2
    for _ in range(2000):
        value, radius = kepler(chi)
        if value < 0:
            lo = chi
        else:
            hi = chi
        candidate = chi - value / radius
        nxt = candidate if lo < candidate < hi else (lo + hi) / 2
        if abs(nxt - chi) <= mp.mpf(10) ** (-dps + 8) * abs(nxt):
            chi = nxt
            break
        chi = nxt
    return _state_at(chi, r0v, v0v, r0, alpha, sqrt_mu, t, mp)


def _state_at(chi, r0v, v0v, r0, alpha, sqrt_mu, t, mp):
    """The state at the universal anomaly chi, by the Lagrange coefficients, as a list of six mpf values."""
    z = alpha * chi * chi
    c, s = _mp_stumpff(z, mp)
    f = 1 - chi**2 / r0 * c
    g = t - chi**3 / sqrt_mu * s
    r_vec = [f * a + g * b for a, b in zip(r0v, v0v)]
    r = mp.sqrt(sum(x * x for x in r_vec))
    f_dot = sqrt_mu / (r * r0) * chi * (z * s - 1)
    g_dot = 1 - chi**2 / r * c
    return r_vec + [f_dot * a + g_dot * b for a, b in zip(r0v, v0v)]


def universal_two_body_mp(state, time, mu, dps=60):
    """Kepler's problem by universal variables in `dps`-digit arithmetic, rounded to floats.

    The float inputs are taken exactly. The universal Kepler equation
    r0 vr0 / sqrt(mu) chi^2 C + (1 - alpha r0) chi^3 S + r0 chi = sqrt(mu) t is increasing in chi
    (its derivative is the radius), so it is bracketed by doubling and solved by bisection-guarded
    Newton to the working precision; the Lagrange coefficients then give the state.
    """
    import mpmath

    with mpmath.workdps(dps):
        mp = mpmath.mp
        out = _universal_mp([mp.mpf(c) for c in state[:3]], [mp.mpf(c) for c in state[3:]], mp.mpf(mu),
                            mp.mpf(time), dps, mp)
        return np.array([float(x) for x in out])


def _universal_bisected_mp(r0v, v0v, mu_, t, dps, mp):
    """The universal-variable solution with the root by bisection alone, as a list of six mpf values."""
    sign = 1 if t > 0 else -1
    v0v = [sign * c for c in v0v]  # a backward arc runs forward on the reversed velocity
    t = abs(t)
    r0, rv, alpha, sqrt_mu = _arc_quantities(r0v, v0v, mu_, mp)

    def residual(chi):
        z = alpha * chi * chi
        c, s = _mp_stumpff(z, mp)
        return rv / sqrt_mu * chi**2 * c + (1 - alpha * r0) * chi**3 * s + r0 * chi - sqrt_mu * t

    lo, hi = mp.mpf(0), sqrt_mu * t / r0
    while residual(hi) < 0:
        lo, hi = hi, 2 * hi
    tolerance = mp.mpf(10) ** (-dps + 10)
    while hi - lo > tolerance * hi:
        mid = mp.sqrt(lo * hi) if lo > 0 and hi > 2 * lo else (lo + hi) / 2
        if residual(mid) < 0:
            lo = mid
        else:
            hi = mid
    out = _state_at((lo + hi) / 2, r0v, v0v, r0, alpha, sqrt_mu, t, mp)
    return out[:3] + [sign * x for x in out[3:]]


def universal_two_body_bisected_mp(state, time, mu, dps=80):
    """Kepler's problem by universal variables in `dps`-digit arithmetic, the root by bisection alone.

    For arcs where Newton from the middle of a wide bracket crawls (very hyperbolic arcs far from the
    pericentre, whose residual grows as sinh of sqrt(-alpha) chi): the increasing residual is
    bracketed by doubling from 0, and the bracket halved (at its geometric mean while its ends differ
    by more than a factor of two) until its width is 10^-(dps - 10) of chi.
    """
    import mpmath

    with mpmath.workdps(dps):
        mp = mpmath.mp
        out = _universal_bisected_mp([mp.mpf(c) for c in state[:3]], [mp.mpf(c) for c in state[3:]], mp.mpf(mu),
                                     mp.mpf(time), dps, mp)
        return np.array([float(x) for x in out])


def universal_stm_mp(state, time, mu, dps=60, step_digits=25, bisected=False, circular_steps=False):
    """State-transition matrix of Kepler's problem: central differences of the `dps`-digit solution.

    Column j steps component j by 1e-25 of the position or speed scale, so the truncation error
    (~1e-50) and the rounding error (~10^-dps / 1e-25) both lie far below double precision. A matrix
    of size S (in those scales) moves its own columns by S^2 times the step: for large S take
    `step_digits` above 25 + log10(S) and `dps` above twice that. `bisected` solves each arc by
    bisection alone (universal_two_body_bisected_mp), for very hyperbolic arcs far from the pericentre.
    `circular_steps` takes the circular speed sqrt(mu / |r0|) as the speed scale, for a start far
    below it (steps of |v0| there would vanish beside the state).
    """
    import mpmath

    with mpmath.workdps(dps):
        mp = mpmath.mp
        x0 = [mp.mpf(c) for c in state]
        length = mp.sqrt(sum(c * c for c in x0[:3]))
        speed = mp.sqrt(mp.mpf(mu) / length) if circular_steps else mp.sqrt(sum(c * c for c in x0[3:]))
        mu_, t = mp.mpf(mu), mp.mpf(time)
        phi = np.empty((6, 6))
        for j in range(6):
            h = mp.mpf(10) ** -step_digits * (length if j < 3 else speed)
            plus, minus = list(x0), list(x0)
            plus[j] += h
            minus[j] -= h
            solve = _universal_bisected_mp if bisected else _universal_mp
            ahead = solve(plus[:3], plus[3:], mu_, t, dps, mp)
            behind = solve(minus[:3], minus[3:], mu_, t, dps, mp)
            phi[:, j] = [float((p - q) / (2 * h)) for p, q in zip(ahead, behind)]
        return phi


def barker_two_body_mp(state, time, mu, dps=60):
    """Kepler's problem on an exactly parabolic orbit by Barker's equation, rounded to floats.

    With D = tan(nu / 2) and p = h^2 / mu, the time since periapsis is
    sqrt(p^3 / mu) / 2 (D + D^3 / 3); the cubic in D has one real root (Cardano).
    """
    import mpmath

    with mpmath.workdps(dps):
        mp = mpmath.mp
        r0v = mpmath.matrix([mp.mpf(c) for c in state[:3]])
        v0v = mpmath.matrix([mp.mpf(c) for c in state[3:]])
        mu_ = mp.mpf(mu)

        def cross(a, b):
            return mpmath.matrix([a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]])

        r0 = mp.norm(r0v)
        h = cross(r0v, v0v)
        p = (h.T * h)[0] / mu_
        ecc = cross(v0v, h) / mu_ - r0v / r0
        assert abs(mp.norm(ecc) - 1) < mp.mpf(10) ** (-dps // 2), "the state is not exactly parabolic"
        P = ecc / mp.norm(ecc)
        Q = cross(h, P) / mp.norm(h)
        d0 = mp.tan(mp.atan2((r0v.T * Q)[0], (r0v.T * P)[0]) / 2)
        m = d0 + d0**3 / 3 + 2 * mp.sqrt(mu_ / p**3) * mp.mpf(time)
        # D^3 + 3 D - 3 m = 0: D = u - 1 / u with u^3 = (3 m + sqrt(9 m^2 + 4)) / 2.
        u = mp.cbrt((3 * m + mp.sqrt(9 * m * m + 4)) / 2)
        d = u - 1 / u
        cos_nu, sin_nu = (1 - d * d) / (1 + d * d), 2 * d / (1 + d * d)
        radius = p / (1 + cos_nu)
        position = radius * (cos_nu * P + sin_nu * Q)
        velocity = mp.sqrt(mu_ / p) * (-sin_nu * P + (1 + cos_nu) * Q)
        return np.array([float(x) for x in list(position) + list(velocity)])
