"""The module's classes, exception classes and initialization."""

import importlib.util
import inspect
import math
import operator

import pytest

import zanthorix

ENUMS = {
    zanthorix.InputFormat: ["AUTO", "OPENAI_JSON", "ANTHROPIC_JSON", "JSON", "PLAIN_TEXT", "COMMAND_OUTPUT", "GIT_DIFF"],
    zanthorix.Preset: ["CONSERVATIVE", "BALANCED", "AGGRESSIVE"],
    zanthorix.Encoding: ["JSON", "TOON"],
    zanthorix.Status: ["COMPRESSED", "PASSTHROUGH"],
}

CLASSES = [
    "Preset", "InputFormat", "Encoding", "Status",
    "PruningPolicy", "EstimatorInfo", "CompressionReport", "CompressionResult",
]
EXCEPTIONS = [
    "ZanthorixError", "InvalidInputError", "SafetyError", "EstimatorError",
    "ConfigError", "InternalError", "RetrievalError", "BudgetUnmetError",
]
FUNCTIONS = ["compress", "inspect", "decode", "retrieve", "compress_request", "recall", "recall_tool"]


def sample_result():
    return zanthorix.compress('{"a": [1, 2, 3]}', format="json")


def test_module_attributes_in_initialization_order():
    public = [name for name in vars(zanthorix) if not name.startswith("__")]
    assert public == CLASSES + EXCEPTIONS + FUNCTIONS
    assert zanthorix.__doc__ == ""


def test_a_second_module_instance_shares_the_process_wide_objects():
    spec = importlib.util.find_spec("zanthorix")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not zanthorix
    for name in CLASSES + EXCEPTIONS:
        assert getattr(again, name) is getattr(zanthorix, name), name
    assert again.Status.COMPRESSED is zanthorix.Status.COMPRESSED


@pytest.mark.parametrize("name", CLASSES)
def test_class_shape(name):
    cls = getattr(zanthorix, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name != "PruningPolicy":
        with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{name}' instances$"):
            cls()
        with pytest.raises(TypeError):
            object.__new__(cls)
    if name not in ("PruningPolicy", "CompressionReport"):
        assert cls.__doc__ is None


def instances():
    result = sample_result()
    return [
        zanthorix.Status.COMPRESSED,
        zanthorix.PruningPolicy(0.5),
        result.report.estimator,
        result.report,
        result,
    ]


@pytest.mark.parametrize("obj", instances(), ids=lambda o: type(o).__name__)
def test_instances_have_no_dict_and_read_only_attributes(obj):
    assert not hasattr(obj, "__dict__")
    attributes = [n for n, v in vars(type(obj)).items() if not n.startswith("_") and not callable(v)]
    for name in attributes + ["anything_new"]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
    for name in attributes:
        with pytest.raises(AttributeError):
            delattr(obj, name)


def test_class_attributes_cannot_be_rebound():
    with pytest.raises(TypeError):
        zanthorix.Status.COMPRESSED = zanthorix.Status.PASSTHROUGH
    assert int(zanthorix.Status.COMPRESSED) == 0


@pytest.mark.parametrize("cls", ENUMS, ids=lambda c: c.__name__)
def test_enum_members(cls):
    names = ENUMS[cls]
    assert [n for n in vars(cls) if n.isupper()] == names
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert type(member) is cls
        assert member is getattr(cls, name)
        assert int(member) == value
        assert repr(member) == str(member) == f"{cls.__name__}.{name}"
        assert member == getattr(cls, name) and not (member != getattr(cls, name))
        assert (member == value) is False and member != value
        for other_name in names:
            if other_name != name:
                assert member != getattr(cls, other_name)
                assert not member == getattr(cls, other_name)


def test_enum_members_are_unhashable_unordered_and_not_indexes():
    member = zanthorix.Preset.BALANCED
    assert zanthorix.Preset.__hash__ is None
    with pytest.raises(TypeError):
        hash(member)
    with pytest.raises(TypeError):
        {member}
    with pytest.raises(TypeError):
        {member: 1}
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            op(member, zanthorix.Preset.AGGRESSIVE)
    with pytest.raises(TypeError):
        operator.index(zanthorix.Encoding.TOON)
    with pytest.raises(TypeError):
        [0, 1][zanthorix.Encoding.TOON]
    with pytest.raises(TypeError):
        float(member)


def test_members_of_different_classes_never_compare_equal():
    assert zanthorix.Encoding.JSON != zanthorix.InputFormat.JSON
    assert not zanthorix.Encoding.JSON == zanthorix.InputFormat.AUTO  # both 0
    assert zanthorix.Preset.AGGRESSIVE != zanthorix.Preset.BALANCED


@pytest.mark.parametrize("index, name", list(enumerate(EXCEPTIONS)))
def test_exception_classes(index, name):
    cls = getattr(zanthorix, name)
    assert cls.__module__ == "zanthorix" and cls.__name__ == name
    assert cls.__bases__ == ((Exception,) if index == 0 else (zanthorix.ZanthorixError,))
    assert cls.__doc__ is None


def test_pruning_policy_defaults_and_conversions():
    policy = zanthorix.PruningPolicy()
    assert policy.keep_ratio is None and policy.preserve_paths == []
    policy = zanthorix.PruningPolicy(1, ("a", "b.c"), "/tmp/store", "ns")
    assert policy.keep_ratio == 1.0 and type(policy.keep_ratio) is float
    assert policy.preserve_paths == ["a", "b.c"]
    assert policy.preserve_paths is not policy.preserve_paths
    policy.preserve_paths.append("x")
    assert policy.preserve_paths == ["a", "b.c"]
    assert not hasattr(policy, "retrieval_store") and not hasattr(policy, "retrieval_namespace")

    class Ratio:
        def __float__(self):
            return 0.25

    class Index:
        def __index__(self):
            return 1

    import pathlib
    assert zanthorix.PruningPolicy(Ratio()).keep_ratio == 0.25
    assert zanthorix.PruningPolicy(Index()).keep_ratio == 1.0
    assert zanthorix.PruningPolicy(keep_ratio=0.5, retrieval_store=pathlib.Path("/x")).keep_ratio == 0.5
    assert zanthorix.PruningPolicy(preserve_paths=["p"]).preserve_paths == ["p"]


def test_pruning_policy_signature():
    assert zanthorix.PruningPolicy.__doc__ == ""
    assert str(inspect.signature(zanthorix.PruningPolicy)) == (
        "(keep_ratio=None, preserve_paths=None, retrieval_store=None, retrieval_namespace=None)"
    )


@pytest.mark.parametrize(
    "kwargs, error, parameter",
    [
        ({"keep_ratio": 0}, zanthorix.ConfigError, None),
        ({"keep_ratio": 1.5}, zanthorix.ConfigError, None),
        ({"keep_ratio": -0.1}, zanthorix.ConfigError, None),
        ({"keep_ratio": math.nan}, zanthorix.ConfigError, None),
        ({"keep_ratio": "0.5"}, TypeError, "keep_ratio"),
        ({"preserve_paths": "a.b"}, TypeError, "preserve_paths"),
        ({"preserve_paths": ["a", 1]}, TypeError, "preserve_paths"),
        ({"preserve_paths": {"a"}}, TypeError, "preserve_paths"),
        ({"preserve_paths": ["\ud800"]}, UnicodeEncodeError, "preserve_paths"),
        ({"retrieval_store": 3}, TypeError, "retrieval_store"),
        ({"retrieval_store": b"/tmp"}, TypeError, "retrieval_store"),
        ({"retrieval_namespace": 3}, TypeError, "retrieval_namespace"),
        # Conversion runs before the ratio check, in parameter order.
        ({"keep_ratio": 5, "retrieval_namespace": 3}, TypeError, "retrieval_namespace"),
        ({"keep_ratio": "x", "preserve_paths": "y"}, TypeError, "keep_ratio"),
    ],
)
def test_pruning_policy_rejections(kwargs, error, parameter):
    with pytest.raises(error) as info:
        zanthorix.PruningPolicy(**kwargs)
    assert type(info.value) is error
    if parameter is None:
        assert info.value.args == ("keep_ratio must be greater than 0 and at most 1",)
        assert not hasattr(info.value, "__notes__")
    else:
        assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_pruning_policy_argument_errors_use_interpreter_wording():
    with pytest.raises(TypeError, match="PruningPolicy"):
        zanthorix.PruningPolicy(1, [], None, None, None)
    with pytest.raises(TypeError, match="'ratio' is an invalid keyword argument for PruningPolicy"):
        zanthorix.PruningPolicy(ratio=1)
