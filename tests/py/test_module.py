"""The import surface of quorl._quorl and of the package around it."""

import ast
import collections.abc
import inspect
import pickle
import subprocess
import sys
import textwrap

import pytest

import quorl
from quorl import _quorl

EXCEPTIONS = [
    "SchemaError",
    "NotStarted",
    "UnknownActor",
    "MailboxFull",
    "Unavailable",
    "Refused",
    "MessageTooLarge",
    "ReentrancyError",
    "ActorFailed",
]
CLASSES = [
    "Actor",
    "DefaultedActor",
    "ActorSystem",
    "Client",
    "Writes",
    "Context",
    "State",
    "Schedule",
    "Ref",
    "Runtime",
    "Schema",
]
FUNCTIONS = ["actor", "replicas", "nobody"]


def test_all_lists_the_names_in_the_order_they_are_added():
    assert _quorl.__all__ == [*EXCEPTIONS, "Awaited", *CLASSES, *FUNCTIONS]
    for name in _quorl.__all__:
        assert getattr(_quorl, name) is getattr(quorl, name)


@pytest.mark.parametrize(
    "name", ["Fencing", "Decorator", "Activation", "Reader", "Taken", "Inbox", "Callback"]
)
def test_types_made_on_first_use_are_not_in_the_module(name):
    assert not hasattr(_quorl, name)


def test_exception_types_have_their_bases_names_and_docs():
    for name in EXCEPTIONS:
        error = getattr(_quorl, name)
        base = {"SchemaError": TypeError, "MessageTooLarge": ValueError}.get(name, Exception)
        assert error.__bases__ == (base,)
        assert (error.__module__, error.__name__) == ("_quorl", name)
        assert error.__doc__
    assert _quorl.SchemaError.__doc__ == (
        "A state or message type cannot be serialized. The message names the path of the field."
    )
    assert _quorl.Unavailable.__doc__.endswith("\n\nThe message may or may not have been processed.")


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exceptions_survive_pickle(name):
    error = getattr(quorl, name)("the text", 2)
    error.add_note("a note")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copy = pickle.loads(pickle.dumps(error, protocol))
        assert type(copy) is type(error)
        assert copy.args == ("the text", 2)
        assert copy.__notes__ == ["a note"]


def test_classes_report_their_module_and_docs():
    for name in ["Awaited", *CLASSES]:
        cls = getattr(_quorl, name)
        assert cls.__module__ == "quorl._quorl"
        assert cls.__bases__ == (object,)
        assert cls.__doc__
    assert _quorl.ActorSystem.__doc__.startswith("A node. It hosts every actor type it meets")
    assert _quorl.Awaited.__doc__ == "One awaited value, as the coroutine protocol asyncio drives."
    assert _quorl.__doc__.startswith("The core of quorl.\n\nNothing here is global to the process")


@pytest.mark.parametrize("name", ["ActorSystem", "Client"])
def test_systems_and_clients_can_be_subclassed(name):
    base = getattr(_quorl, name)
    assert issubclass(type(f"My{name}", (base,), {}), base)


@pytest.mark.parametrize("name", ["Awaited", *(c for c in CLASSES if c not in ("ActorSystem", "Client"))])
def test_other_classes_are_final(name):
    with pytest.raises(TypeError):
        type("Derived", (getattr(_quorl, name),), {})


@pytest.mark.parametrize(
    "name", ["Awaited", *(c for c in CLASSES if c not in ("ActorSystem", "Runtime"))]
)
def test_classes_without_constructors_cannot_be_called(name):
    with pytest.raises(TypeError):
        getattr(_quorl, name)()


def test_instances_have_no_dict_and_no_weak_references():
    system = _quorl.ActorSystem()
    with pytest.raises(AttributeError):
        system.anything = 1
    with pytest.raises(TypeError):
        __import__("weakref").ref(system)


def test_signatures_come_from_the_docs():
    assert str(inspect.signature(_quorl.actor)) == (
        "(body=None, /, *, initial=Ellipsis, pinned=False, replicas=None, write='majority', "
        "mailbox=None, on_full='refuse', idle_after=None, ask_timeout=None, write_timeout=None, "
        "backoff=None, durable=None)"
    )
    assert str(inspect.signature(_quorl.Runtime)) == "(*, threads)"
    assert str(inspect.signature(_quorl.replicas)) == "(actor, key, nodes, count)"
    assert str(inspect.signature(_quorl.nobody)) == "()"
    assert _quorl.actor.__name__ == "actor"
    assert _quorl.actor.__doc__.startswith("Define an actor type from its body.")
    assert _quorl.Awaited.send.__text_signature__ == "($self, value=None)"


def test_awaited_counts_as_a_coroutine():
    assert issubclass(_quorl.Awaited, collections.abc.Coroutine)


def test_nobody_gives_a_new_ref_each_call():
    first, second = _quorl.nobody(), _quorl.nobody()
    assert isinstance(first, _quorl.Ref)
    assert first is not second


def test_the_package_is_typed():
    from importlib.resources import files

    assert files("quorl").joinpath("py.typed").is_file()
    assert files("quorl").joinpath("_quorl.pyi").is_file()


def stub_declarations():
    from importlib.resources import files

    tree = ast.parse(files("quorl").joinpath("_quorl.pyi").read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef | ast.FunctionDef)}


def stub_parameters(function):
    """(name, kind) of each parameter a stub function declares, the kinds as inspect names them."""
    args = function.args
    parameters = [(arg.arg, "POSITIONAL_ONLY") for arg in args.posonlyargs]
    parameters += [(arg.arg, "POSITIONAL_OR_KEYWORD") for arg in args.args]
    if args.vararg:
        parameters.append((args.vararg.arg, "VAR_POSITIONAL"))
    parameters += [(arg.arg, "KEYWORD_ONLY") for arg in args.kwonlyargs]
    if args.kwarg:
        parameters.append((args.kwarg.arg, "VAR_KEYWORD"))
    return parameters


def module_parameters(callable_):
    return [(parameter.name, parameter.kind.name) for parameter in inspect.signature(callable_).parameters.values()]


def own_members(cls):
    """What a class of the module defines itself (methods, test hooks, properties), but not its slots."""
    return {name: value for name, value in vars(cls).items() if not (name.startswith("__") and name.endswith("__"))}


def stub_members(declared, name):
    """The functions a stub class declares, with those of the stub's own base classes."""
    members = {}
    for base in declared[name].bases:
        base_name = getattr(base.value if isinstance(base, ast.Subscript) else base, "id", None)
        if base_name in declared:
            members |= stub_members(declared, base_name)
    return members | {node.name: node for node in declared[name].body if isinstance(node, ast.FunctionDef)}


def is_property(function):
    """A getter, or the setter that follows it (`@name.setter`)."""
    return any(
        getattr(decorator, "id", None) == "property" or getattr(decorator, "attr", None) == "setter"
        for decorator in function.decorator_list
    )


def test_the_stub_declares_the_module_as_it_is():
    declared = stub_declarations()
    assert set(_quorl.__all__) <= declared.keys()
    # Names with an underscore are the stub's own helpers for typing.
    assert all(hasattr(_quorl, name) for name in declared if not name.startswith("_"))
    for name in FUNCTIONS:
        assert stub_parameters(declared[name]) == module_parameters(getattr(_quorl, name)), name
    for name in ["ActorSystem", "Client", "Runtime"]:
        [new] = [node for node in declared[name].body if getattr(node, "name", None) == "__new__"]
        # The stub refuses the positional arguments that the class ignores with a warning.
        taken = [parameter for parameter in module_parameters(getattr(_quorl, name)) if parameter[0] != "_extra"]
        assert stub_parameters(new)[1:] == taken, name
    for name in ["Awaited", *CLASSES]:
        cls = getattr(_quorl, name)
        generic = any(isinstance(base, ast.Subscript) for base in declared[name].bases)
        assert generic == hasattr(cls, "__class_getitem__"), name
        stub = stub_members(declared, name)
        assert all(hasattr(cls, member) for member in stub), name
        for member, value in own_members(cls).items():
            assert member in stub, f"{name}.{member}"
            if inspect.isdatadescriptor(value):
                assert is_property(stub[member]), f"{name}.{member}"
                continue
            # The first parameter, self, is positional-only in the module's signatures.
            stub_rest = stub_parameters(stub[member])[1:]
            assert stub_rest == module_parameters(getattr(cls, member))[1:], f"{name}.{member}"
            assert inspect.getdoc(value), f"{name}.{member} has no doc"


def test_a_second_interpreter_is_refused():
    script = textwrap.dedent(
        """
        import quorl._quorl
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        interpreter = interpreters.create()
        try:
            failure = interpreters.run_string(interpreter, "import quorl._quorl")
        except Exception as error:
            failure = error
        print(failure)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert "does not support loading in subinterpreters" in result.stdout or (
        "loads only in the main interpreter" in result.stdout
    )
