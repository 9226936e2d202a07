"""Module start-up, exported names, constants and exception classes."""

import inspect
import math
import subprocess
import sys

import pytest

import orvik_native
from orvik_native import _orvik_native as m

EXPECTED_HEAD = [
    "port_status",
    "OrvikError",
    "ConvergenceError",
    "SingularGeometryError",
    "UnsupportedCapabilityError",
    "IntegrationError",
    "PI",
    "HALF_PI",
]

CONSTANTS = {
    "PI": 3.141592653589793,
    "HALF_PI": 1.5707963267948966,
    "ASTRONOMICAL_UNIT": 149597870700.0,
    "CAVENDISH_CONSTANT": 6.6743e-11,
    "MU_SUN": 1.3271244004127942e20,
    "MU_EARTH": 398600435507000.0,
    "MU_MOON": 4902800118000.0,
    "EARTH_ORBITAL_VELOCITY": 29784.69183430911,
    "EARTH_J2": 0.00108262668,
    "EARTH_RADIUS": 6378137.0,
    "DEGREES_TO_RADIANS": 0.017453292519943295,
    "RADIANS_TO_DEGREES": 57.29577951308232,
    "DAY_TO_SECONDS": 86400.0,
    "SECONDS_TO_DAY": 1.1574074074074073e-05,
    "JULIAN_YEAR_DAYS": 365.25,
    "DAYS_TO_JULIAN_YEAR": 0.0027378507871321013,
    "STANDARD_GRAVITY": 9.80665,
    "CR3BP_MU_EARTH_MOON": 0.01215058439470971,
    "BCP_MU_EARTH_MOON": 0.01215058439470971,
    "BCP_MU_SUN": 328900.55970856483,
    "BCP_SUN_DISTANCE": 388.811143,
    "BCP_SUN_ANGULAR_VELOCITY": -0.925195985,
}


def test_all_starts_in_order_without_repeats():
    names = m.__all__
    assert names[:8] == EXPECTED_HEAD
    assert names[6:28] == list(CONSTANTS)
    assert len(names) == len(set(names))
    for name in names:
        assert hasattr(m, name), name
    assert orvik_native.__all__ == names
    assert not any(n.startswith("__") for n in names)


FOUNDATIONS = (
    "jd_to_mjd jd_to_mjd2000 mjd_to_jd mjd_to_mjd2000 mjd2000_to_jd mjd2000_to_mjd "
    "stumpff_c stumpff_s stumpff_c_batch stumpff_s_batch "
    "elliptic_kepler_residual elliptic_kepler_derivative elliptic_kepler_second_derivative "
    "hyperbolic_kepler_residual hyperbolic_kepler_derivative hyperbolic_kepler_second_derivative "
    "elliptic_difference_residual elliptic_difference_derivative elliptic_difference_second_derivative "
    "hyperbolic_difference_residual hyperbolic_difference_derivative hyperbolic_difference_second_derivative "
    "universal_kepler_residual universal_kepler_derivative universal_kepler_second_derivative "
    "dot dot_batch norm norm_batch normalize normalize_batch cross cross_batch skew skew_batch"
).split()
LEG_CLASSES = ["SimsFlanaganLeg", "SimsFlanaganAlphaLeg", "ZohModel", "ZohLeg", "Optimality"]
DYNAMICS = (
    "kepler_rhs cr3bp_rhs bcp_rhs cr3bp_effective_potential cr3bp_jacobi_constant "
    "zoh_kepler_rhs zoh_cr3bp_rhs zoh_equinoctial_rhs zoh_solar_sail_rhs "
    "propagate_zoh_kepler propagate_zoh_cr3bp propagate_zoh_equinoctial propagate_zoh_solar_sail "
    "propagate_kepler_dynamics propagate_cr3bp propagate_bcp "
    "propagate_kepler_dynamics_with_stm propagate_cr3bp_with_stm propagate_bcp_with_stm "
    "pontryagin_cartesian_rhs pontryagin_equinoctial_rhs pontryagin_cartesian_control "
    "pontryagin_equinoctial_control pontryagin_cartesian_hamiltonian pontryagin_equinoctial_hamiltonian "
    "propagate_pontryagin_cartesian propagate_pontryagin_equinoctial"
).split()
ELEMENTS = (
    "cartesian_to_classical classical_to_cartesian classical_to_modified_equinoctial "
    "modified_equinoctial_to_classical cartesian_to_modified_equinoctial modified_equinoctial_to_cartesian "
    "cartesian_to_modified_equinoctial_jacobian modified_equinoctial_to_cartesian_jacobian "
    "cartesian_to_classical_batch classical_to_cartesian_batch classical_to_modified_equinoctial_batch "
    "modified_equinoctial_to_classical_batch cartesian_to_modified_equinoctial_batch "
    "modified_equinoctial_to_cartesian_batch cartesian_to_modified_equinoctial_jacobian_batch "
    "modified_equinoctial_to_cartesian_jacobian_batch"
).split()
MISSION = (
    "LambertSolution LambertProblem lambert_problem_batch hohmann hohmann_batch bielliptic bielliptic_batch "
    "alpha_to_direct alpha_to_direct_batch direct_to_alpha direct_to_alpha_batch eta_to_direct "
    "eta_to_direct_batch direct_to_eta direct_to_eta_batch flyby_constraints flyby_constraints_batch "
    "flyby_constraints_jacobian flyby_constraints_jacobian_batch flyby_delta_v flyby_delta_v_batch "
    "flyby_outgoing_velocity flyby_outgoing_velocity_batch mima mima_batch mima2 mima2_batch"
).split()
PROPAGATION = (
    "propagate_lagrangian propagate_universal propagate_keplerian propagate_lagrangian_with_stm "
    "state_transition_matrix_lagrangian state_transition_matrix_reynolds propagate_lagrangian_batch "
    "propagate_universal_batch propagate_keplerian_batch propagate_lagrangian_with_stm_batch "
    "propagate_lagrangian_grid"
).split()
ANOMALIES = (
    "mean_to_eccentric_anomaly eccentric_to_mean_anomaly eccentric_to_true_anomaly true_to_eccentric_anomaly "
    "mean_to_true_anomaly true_to_mean_anomaly gudermannian_to_true_anomaly true_to_gudermannian_anomaly "
    "hyperbolic_mean_to_anomaly hyperbolic_anomaly_to_mean hyperbolic_anomaly_to_true "
    "true_to_hyperbolic_anomaly hyperbolic_mean_to_true true_to_hyperbolic_mean"
).split()


def test_every_name_is_registered_in_order():
    dynamics = [n for name in DYNAMICS for n in (name, name + "_batch")]
    expected = (EXPECTED_HEAD[:6] + list(CONSTANTS) + FOUNDATIONS + LEG_CLASSES + dynamics + ELEMENTS
                + ["Planet"] + MISSION + PROPAGATION + ["Epoch"] + ANOMALIES
                + [name + "_batch" for name in ANOMALIES])
    assert len(expected) == 206
    assert m.__all__ == expected
    classes = [n for n in m.__all__ if isinstance(getattr(m, n), type)]
    assert len(classes) == 14  # nine classes and five exception classes
    assert m.__all__[-2:] == ["hyperbolic_mean_to_true_batch", "true_to_hyperbolic_mean_batch"]


def test_class_interfaces():
    assert str(inspect.signature(m.Epoch)) == "(value=0.0, scale='mjd2000')"
    with pytest.raises(TypeError):
        m.LambertSolution()
    for cls in (m.Epoch, m.LambertProblem, m.LambertSolution):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert not hasattr(m.Epoch(0.0), "__dict__")


BUILTINS_CLASSES = ["SimsFlanaganLeg", "SimsFlanaganAlphaLeg", "ZohModel", "ZohLeg", "Optimality", "Planet",
                    "LambertSolution", "LambertProblem"]


def test_class_type_names():
    for name in BUILTINS_CLASSES:
        cls = getattr(m, name)
        assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", name, name)
        assert repr(cls) == f"<class 'builtins.{name}'>"
    assert repr(m.Epoch) == "<class 'orvik_native._orvik_native.Epoch'>"
    # Interpreter messages print the whole dotted type name.
    with pytest.raises(AttributeError, match=r"^'builtins\.ZohModel' object has no attribute 'x'$"):
        m.ZohModel.Kepler.x = 1
    for name in ("ZohModel", "Planet", "LambertSolution"):
        with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{name}' instances$"):
            getattr(m, name)()
    problem = m.LambertProblem([1.0, 0.0, 0.0], [0.0, 1.0, 0.0], 2.0, 1.0)
    assert repr(problem).startswith("<builtins.LambertProblem object at ")
    # Epoch alone is created with its module in its type name.
    with pytest.raises(AttributeError, match=r"^'orvik_native\._orvik_native\.Epoch' object has no attribute 'x'$"):
        m.Epoch().x = 1


@pytest.mark.parametrize("call, text", [
    (lambda: m.Epoch(0.0, "mjd2000", 1), "Epoch.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: m.Epoch(days=1.0), "Epoch.__new__() got an unexpected keyword argument 'days'"),
    (lambda: m.Epoch(1.0, value=1.0), "Epoch.__new__() got multiple values for argument 'value'"),
    (lambda: m.LambertProblem([1.0, 0.0, 0.0], time=1.0),
     "LambertProblem.__new__() missing 2 required positional arguments: 'final_position' and 'mu'"),
    (lambda: m.LambertProblem(*[None] * 7),
     "LambertProblem.__new__() takes from 4 to 6 positional arguments but 7 were given"),
    (lambda: m.SimsFlanaganLeg(*[None] * 8, cut=0.5),
     "SimsFlanaganLeg.__new__() missing 1 required positional argument: 'mu'"),
    (lambda: m.ZohLeg(**{"model": None, 1: 2}), "ZohLeg.__new__() keywords must be strings"),
])
def test_constructor_argument_errors_name_new(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_constants_are_exact_doubles():
    for name, value in CONSTANTS.items():
        got = getattr(m, name)
        assert type(got) is float and got == value, name
    assert m.CR3BP_MU_EARTH_MOON == m.BCP_MU_EARTH_MOON
    assert m.BCP_SUN_ANGULAR_VELOCITY < 0
    # Derived constants agree with their definitions.
    assert m.HALF_PI == math.pi / 2 and m.PI == math.pi
    assert m.SECONDS_TO_DAY == 1 / 86400
    assert m.DAYS_TO_JULIAN_YEAR == 1 / 365.25


def test_port_status_and_module_identity():
    assert m.port_status() == "phase 18: release candidate"
    with pytest.raises(TypeError, match=r"^port_status\(\) takes 0 positional arguments but 1 was given$"):
        m.port_status(1)
    assert m.__doc__ == "Native extension module for the `orvik_native` Python package."
    assert m.port_status.__self__ is m
    assert str(inspect.signature(m.dot_batch)) == "(left, right, workers=0)"


def test_exception_hierarchy():
    for cls in (m.ConvergenceError, m.SingularGeometryError, m.UnsupportedCapabilityError, m.IntegrationError):
        assert issubclass(cls, m.OrvikError)
        assert cls.__module__ == "_orvik_native"
        assert cls.__name__ == cls.__qualname__
    assert m.OrvikError.__bases__ == (RuntimeError,)
    assert repr(m.OrvikError) == "<class '_orvik_native.OrvikError'>"


def test_core_errors_map_to_their_classes():
    with pytest.raises(m.SingularGeometryError) as info:
        m.normalize([0, 0, 0])
    assert type(info.value) is m.SingularGeometryError
    assert info.value.args == ("singular geometry in normalize",)
    # Value errors and overflow are not OrvikError.
    for call, cls in ((lambda: m.dot([math.nan, 0, 0], [0, 0, 0]), ValueError),
                      (lambda: m.dot([1e200, 0, 0], [1e200, 0, 0]), OverflowError),
                      (lambda: m.dot([1, 2], [1, 2, 3]), ValueError)):
        with pytest.raises(cls) as info:
            call()
        assert not isinstance(info.value, m.OrvikError)


def test_reimport_in_fresh_interpreter_keeps_classes_and_exits_cleanly():
    # A second module object shares the process-wide classes; pools left alive
    # at exit must not hang or abort the interpreter.
    code = (
        "import importlib.util, sys\n"
        "import numpy as np\n"
        "import orvik_native._orvik_native as a\n"
        "spec = importlib.util.find_spec('orvik_native._orvik_native')\n"
        "b = importlib.util.module_from_spec(spec); spec.loader.exec_module(b)\n"
        "assert a is not b and a.OrvikError is b.OrvikError and a.__all__ == b.__all__\n"
        "x = np.ones((1000, 3))\n"
        "for w in (0, 2, 3, 7): a.norm_batch(x, workers=w)\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
