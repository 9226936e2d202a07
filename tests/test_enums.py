"""The ZohModel and Optimality enumerations: cached members, int(), repr, the
comparison rules, and everything the classes refuse."""

import operator
import subprocess
import sys
import threading

import pytest

from orvik_native import _orvik_native as on

ZOH_MEMBERS = [("Kepler", 0), ("Cr3bp", 1), ("Equinoctial", 2), ("SolarSail", 3)]
OPTIMALITY_MEMBERS = [("Mass", 0), ("Time", 1)]
ALL_MEMBERS = [(on.ZohModel, "ZohModel", n, v) for n, v in ZOH_MEMBERS] + [
    (on.Optimality, "Optimality", n, v) for n, v in OPTIMALITY_MEMBERS
]


def test_class_interfaces():
    for cls, name, doc in [
        (on.ZohModel, "ZohModel", "Built-in dynamics for a generic ZOH leg."),
        (on.Optimality, "Optimality", "Indirect low-thrust optimality criterion."),
    ]:
        assert cls.__name__ == name and cls.__qualname__ == name
        assert cls.__module__ == "builtins"
        assert repr(cls) == f"<class 'builtins.{name}'>"
        assert cls.__doc__ == doc
        assert cls.__bases__ == (object,)
    assert [k for k in vars(on.ZohModel) if k[0].isupper()] == [n for n, _ in ZOH_MEMBERS]
    assert [k for k in vars(on.Optimality) if k[0].isupper()] == [n for n, _ in OPTIMALITY_MEMBERS]


@pytest.mark.parametrize("cls, cname, name, value", ALL_MEMBERS)
def test_member_value_text_and_identity(cls, cname, name, value):
    member = getattr(cls, name)
    assert type(member) is cls
    assert member is getattr(cls, name)
    assert int(member) == value and type(int(member)) is int
    assert repr(member) == f"{cname}.{name}" == str(member)
    assert bool(member) is True  # no truth value of its own, even for value 0
    assert not isinstance(member, int)
    for attribute in ("name", "value", "__dict__"):
        assert not hasattr(member, attribute)
    with pytest.raises(AttributeError):
        member.extra = 1
    with pytest.raises(TypeError):
        setattr(cls, name, None)
    assert getattr(cls, name) is member


def test_members_are_one_object_across_threads_and_fresh_imports():
    seen = []
    barrier = threading.Barrier(8)

    def grab():
        barrier.wait()
        seen.append((on.ZohModel.SolarSail, on.Optimality.Time))

    threads = [threading.Thread(target=grab) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(z is on.ZohModel.SolarSail and o is on.Optimality.Time for z, o in seen)

    code = (
        "import importlib, sys\n"
        "from orvik_native import _orvik_native as a\n"
        "k = a.ZohModel.Kepler\n"
        "del sys.modules['orvik_native._orvik_native']\n"
        "b = importlib.import_module('orvik_native._orvik_native')\n"
        "assert b is not a and b.ZohModel is a.ZohModel and b.ZohModel.Kepler is k\n"
        "assert b.Optimality.Time is a.Optimality.Time\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


EQUALITY_CASES = [
    # (left, right, expected ==)
    (on.Optimality.Mass, 0, True),
    (0, on.Optimality.Mass, True),
    (on.Optimality.Time, True, True),
    (False, on.Optimality.Mass, True),
    (on.Optimality.Time, 1, True),
    (on.ZohModel.SolarSail, 3, True),
    (on.ZohModel.SolarSail, 2, False),
    (on.ZohModel.Cr3bp, on.ZohModel.Cr3bp, True),
    (on.ZohModel.Cr3bp, on.ZohModel.Kepler, False),
    (on.ZohModel.Kepler, -1, False),
    (on.ZohModel.Kepler, 0.0, False),
    (on.ZohModel.Kepler, "0", False),
    (on.ZohModel.Kepler, None, False),
    (on.ZohModel.Kepler, 2**70, False),
    (on.ZohModel.Kepler, -(2**70), False),
    (on.ZohModel.Kepler, on.Optimality.Mass, False),
    (on.Optimality.Time, on.ZohModel.Cr3bp, False),
]


@pytest.mark.parametrize("left, right, equal", EQUALITY_CASES)
def test_equality_rules(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_equality_uses_the_index_protocol_and_swallows_its_errors():
    class Indexable:
        def __init__(self, n):
            self.n = n

        def __index__(self):
            return self.n

    class Broken:
        def __index__(self):
            raise RuntimeError("no index")

    class IntOnly:
        def __int__(self):
            return 2

    assert on.ZohModel.Equinoctial == Indexable(2)
    assert on.ZohModel.Equinoctial != Indexable(1)
    assert (on.ZohModel.Equinoctial == Broken()) is False
    assert (on.ZohModel.Equinoctial == IntOnly()) is False  # __int__ alone is no integer


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
@pytest.mark.parametrize(
    "left, right",
    [
        (on.ZohModel.Kepler, on.ZohModel.Cr3bp),
        (on.ZohModel.Kepler, 1),
        (2, on.ZohModel.Kepler),
        (on.Optimality.Mass, on.Optimality.Time),
    ],
)
def test_ordering_is_refused(op, left, right):
    with pytest.raises(TypeError):
        op(left, right)


@pytest.mark.parametrize("cls, cname, name, value", ALL_MEMBERS)
def test_members_are_not_hashable_nor_integers(cls, cname, name, value):
    member = getattr(cls, name)
    with pytest.raises(TypeError):
        hash(member)
    with pytest.raises(TypeError):
        {member: 1}
    with pytest.raises(TypeError):
        {member}
    with pytest.raises(TypeError):
        operator.index(member)
    with pytest.raises(TypeError):
        [1, 2, 3, 4][member]
    with pytest.raises(TypeError):
        member + 1
    with pytest.raises(TypeError):
        -member
    with pytest.raises(TypeError):
        float(member)


def test_classes_cannot_be_called_nor_subclassed():
    for call in (lambda: on.ZohModel(), lambda: on.ZohModel(0), lambda: on.Optimality(0), lambda: on.Optimality()):
        with pytest.raises(TypeError):
            call()
    for cls in (on.ZohModel, on.Optimality):
        with pytest.raises(TypeError):
            type("X", (cls,), {})
        with pytest.raises(TypeError):
            cls.__new__(cls)


@pytest.mark.skipif(not hasattr(on, "pontryagin_cartesian_rhs"), reason="Pontryagin functions not built")
@pytest.mark.parametrize(
    "given, text",
    [
        (0, "'int' object is not an instance of 'Optimality'"),
        (on.ZohModel.Kepler, "'ZohModel' object is not an instance of 'Optimality'"),
        (None, "'None' is not an instance of 'Optimality'"),
    ],
)
def test_optimality_argument_accepts_only_members(given, text):
    state = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0] + [0.1] * 7
    with pytest.raises(TypeError) as info:
        on.pontryagin_cartesian_rhs(state, given, [1.0, 0.1, 1.0, 1.0, 1.0])
    assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'optimality'"]
