// Reading a dataclass without calling it: for each class, which way the
// reader takes, and that both ways give the same instance (class, fields
// in order, the very default objects), the same calls of factories and
// hooks in the same order, and the same failures.
#include <string>
#include <vector>

#include "core/msgpack/msg_writer.h"
#include "interpreter.h"
#include "py/schema/compile/compiled_schema.h"
#include "py/schema/schema_object.h"
#include "py/schema/values/value_reader.h"

namespace quorl::py {
namespace {

// Reads payloads into instances of a test class and turns each outcome into text, so that two ways
// of reading can be compared as strings, failures included.
class DirectInitTest : public testing::InterpreterTest {
 protected:
  void SetUp() override {
    InterpreterTest::SetUp();
    run_in_schema_module("direct_init_cases");
    // `log` collects the calls of factories and hooks, and describe() reports and then empties it,
    // so each description covers one read. The state is listed in the order the instance holds it,
    // which makes a different order of assignment visible. `v is MARKED` tells the default object
    // itself from an equal copy, and '<unset>' stands for a slot that was never assigned, where
    // getattr would otherwise raise.
    run("import abc\n"
        "from dataclasses import dataclass, field, InitVar, KW_ONLY\n"
        "from typing import Annotated\n"
        "from quorl import Opaque\n"
        "log = []\n"
        "@dataclass(frozen=True)\n"
        "class Marked:\n"
        "    tag: str = 'm'\n"
        "MARKED = Marked()\n"
        "def made(name, value):\n"
        "    def factory():\n"
        "        log.append(name)\n"
        "        return value\n"
        "    return factory\n"
        // The instance as the reader left it, and what ran on the way.
        "def describe(value):\n"
        "    if hasattr(value, '__dict__'):\n"
        "        state = list(vars(value).items())\n"
        "    else:\n"
        "        state = [(n, getattr(value, n, '<unset>')) for n in type(value).__slots__]\n"
        "    shown = [(n, v, v is MARKED) for n, v in state]\n"
        "    calls = list(log)\n"
        "    log.clear()\n"
        "    return repr((type(value).__qualname__, shown, calls))\n");
  }

  // The outcome of reading `payload` under the value root: the instance
  // described, or the failure.
  std::string read(PyObject* schema_object, const Bytes& payload) {
    const NodeIndex root = compiled_schema_of(schema_object)->ir.value_root;
    SchemaResult<PyRef> value = decode_with_schema(schema_object, root, payload, nullptr);
    if (!value.ok()) {
      // There are two kinds of failure: a schema fault carries its message, and the other kind
      // carries a Python exception.
      SchemaFault fault = std::move(value).error();
      // describe() does not run on this path, so the log is emptied here; otherwise calls made
      // before the failure would show up in the description of the next read.
      run("log.clear()");
      if (fault.is_schema()) return "SchemaError: " + fault.message;
      // PyErr_SetRaisedException takes over the reference, hence the release(). The exception
      // becomes the current error again, which is where take_error() finds it.
      PyErr_SetRaisedException(fault.exception.release());
      return take_error();
    }
    bind("got", std::move(value).value());
    return shown_text("describe(got)");
  }

  // The expression must give a str, whose text is returned as it is, without the quotes a further
  // repr would add. If evaluating it raises, the error's text is returned and takes part in the
  // comparison.
  std::string shown_text(const char* expression) {
    PyRef text = eval(expression);
    if (!text) return take_error();
    return text_of(text.get());
  }

  // The msgpack map of a dict of str keys and int, str or bytes values.
  Bytes map_payload(const char* expression) {
    PyRef dict = eval(expression);
    MsgWriter out;
    // A msgpack map states its number of entries before the first one, so the size is taken from
    // the dict up front.
    out.write_map_header(static_cast<uint32_t>(PyDict_Size(dict.get())));
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next walks the entries in insertion order and lends its references. So {'y': 'b',
    // 'x': 2} puts y on the wire before x, which tests that the order of the payload does not
    // become the order of the fields.
    while (PyDict_Next(dict.get(), &position, &key, &value)) {
      out.write_str(text_of(key));
      if (PyLong_Check(value)) {
        out.write_i64(PyLong_AsLongLong(value));
      } else if (PyUnicode_Check(value)) {
        out.write_str(text_of(value));
      } else {
        // Whatever is neither int nor str is taken to be bytes. `data` points into the bytes
        // object, which the dict keeps alive while it is written.
        char* data = nullptr;
        Py_ssize_t size = 0;
        PyBytes_AsStringAndSize(value, &data, &size);
        out.write_bin(ByteView(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)));
      }
    }
    return out.take();
  }
};

// One class and the payloads to read into it. `source` must define C; it runs in a module where
// the names made by SetUp, such as Marked, made and log, are available.
struct Case {
  const char* name;
  const char* source;  // defines the class C
  bool direct;         // whether the reader may skip calling C
  std::vector<const char*> payloads;
};

// In the classes marked true, the dataclass-generated __init__ does no more than fill the fields,
// so the reader can fill them itself. Those marked false run other code when called
// (__post_init__, an __init__ or __new__ of their own, a metaclass __call__), or have an InitVar
// or a field that __init__ does not take. The payloads also leave out required fields and add
// unknown ones, so failures are compared too.
const Case kCases[] = {
    {"plain fields",
     "@dataclass(frozen=True)\nclass C:\n    x: int\n    y: str\n",
     true,
     {"{'x': 1, 'y': 'a'}", "{'y': 'b', 'x': 2}", "{'y': 'b'}", "{}",
      "{'x': 1, 'y': 'a', 'z': 3}"}},
    {"no fields", "@dataclass(frozen=True)\nclass C:\n    pass\n", true, {"{}", "{'x': 1}"}},
    {"defaults are the very objects __init__ holds",
     "@dataclass(frozen=True)\nclass C:\n    x: int\n    y: int = 5\n    m: Marked = MARKED\n",
     true,
     {"{'x': 1}", "{'x': 1, 'y': 2}", "{'y': 2}"}},
    {"factories run in field order, only for fields not read",
     "@dataclass(frozen=True)\n"
     "class C:\n"
     "    a: tuple[int, ...] = field(default_factory=made('a', (1,)))\n"
     "    x: int = 0\n"
     "    b: str = field(default_factory=made('b', 'bee'))\n",
     true,
     {"{}", "{'x': 4}", "{'b': 'c', 'x': 4}"}},
    {"keyword-only fields",
     "@dataclass(frozen=True, kw_only=True)\nclass C:\n    y: int = 1\n    x: int\n",
     true,
     {"{'x': 1}", "{'x': 1, 'y': 2}", "{}"}},
    {"fields after KW_ONLY",
     "@dataclass(frozen=True)\nclass C:\n    x: int\n    _: KW_ONLY\n    y: int = 2\n    z: str\n",
     true,
     {"{'x': 1, 'z': 'a'}", "{'z': 'a', 'y': 3, 'x': 0}"}},
    {"slots",
     "@dataclass(frozen=True, slots=True)\nclass C:\n    x: int\n    y: int = 3\n",
     true,
     {"{'x': 1}", "{'x': 1, 'y': 2}"}},
    {"inherited fields",
     "@dataclass(frozen=True)\n"
     "class Base:\n"
     "    x: int\n"
     "    y: int = 1\n"
     "@dataclass(frozen=True)\n"
     "class C(Base):\n"
     "    z: str = 'z'\n"
     "    x: int = 7\n",
     true,
     {"{}", "{'z': 'a'}", "{'x': 2, 'y': 3, 'z': 'b'}"}},
    {"a field named self",
     "@dataclass(frozen=True)\nclass C:\n    self: int\n    x: int = 0\n",
     true,
     {"{'self': 1}"}},
    {"an abstract class is refused by object.__new__",
     "@dataclass(frozen=True)\n"
     "class C(abc.ABC):\n"
     "    x: int\n"
     "    @abc.abstractmethod\n"
     "    def f(self): ...\n",
     true,
     {"{'x': 1}"}},
    {"a decoded factory marker makes __init__ call the factory",
     "def marker(data): return dataclasses._HAS_DEFAULT_FACTORY\n"
     "@dataclass(frozen=True)\n"
     "class C:\n"
     "    a: Annotated[int, Opaque(bytes, marker)] = field(default_factory=made('a', 9))\n",
     true,
     {"{'a': b'x'}"}},
    {"__post_init__",
     "@dataclass(frozen=True)\n"
     "class C:\n"
     "    x: int\n"
     "    def __post_init__(self): log.append('post')\n",
     false,
     {"{'x': 1}"}},
    {"__init__ of the class's own",
     "@dataclass(frozen=True)\n"
     "class C:\n"
     "    x: int\n"
     "    def __init__(self, x):\n"
     "        log.append('init')\n"
     "        object.__setattr__(self, 'x', x * 2)\n",
     false,
     {"{'x': 1}"}},
    {"a subclass with an __init__ of its own",
     "@dataclass(frozen=True)\n"
     "class Base:\n"
     "    x: int\n"
     "@dataclass(frozen=True, init=False)\n"
     "class C(Base):\n"
     "    def __init__(self, x=3):\n"
     "        log.append('init')\n"
     "        object.__setattr__(self, 'x', x)\n",
     false,
     {"{'x': 1}", "{}"}},
    {"__init__ replaced after the decorator",
     "@dataclass(frozen=True)\n"
     "class C:\n"
     "    x: int\n"
     "generated = C.__init__\n"
     "def wrapped(self, **kwargs):\n"
     "    log.append('wrapped')\n"
     "    generated(self, **kwargs)\n"
     "C.__init__ = wrapped\n",
     false,
     {"{'x': 1}"}},
    {"an InitVar",
     "@dataclass(frozen=True)\nclass C:\n    x: int\n    scale: InitVar[int] = 2\n",
     false,
     {"{'x': 1}"}},
    {"a field left out of __init__",
     "@dataclass(frozen=True)\nclass C:\n    x: int\n    y: int = field(init=False, default=4)\n",
     false,
     {"{'x': 1}", "{'x': 1, 'y': 2}"}},
    {"__new__ of the class's own",
     "@dataclass(frozen=True)\n"
     "class C:\n"
     "    x: int\n"
     "    def __new__(cls, *args, **kwargs):\n"
     "        log.append('new')\n"
     "        return super().__new__(cls)\n",
     false,
     {"{'x': 1}"}},
    {"a metaclass that calls differently",
     "class Meta(type):\n"
     "    def __call__(cls, *args, **kwargs):\n"
     "        log.append('call')\n"
     "        return super().__call__(*args, **kwargs)\n"
     "@dataclass(frozen=True)\n"
     "class C(metaclass=Meta):\n"
     "    x: int\n",
     false,
     {"{'x': 1}"}},
};

// The reading that calls the class is the reference, and the direct one must match it. With the
// factories case and {'x': 4}, both must describe a as (1,), x as 4 and b as 'bee', in that order,
// with the calls ['a', 'b']; with {'b': 'c', 'x': 4} only 'a' is called.
TEST_F(DirectInitTest, ReadsTheSameWithAndWithoutCallingTheClass) {
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    // Each source replaces C in the same module, so the class is fetched only after its source has
    // run.
    run(test.source);
    PyRef cls = eval("C");
    // The class is compiled twice because one result is changed below, while the other must keep
    // its direct layout.
    SchemaResult<CompiledSchema> direct = compile_schema(cls.get(), false);
    SchemaResult<CompiledSchema> called = compile_schema(cls.get(), false);
    ASSERT_TRUE(direct.ok() && called.ok());
    // Checked before the comparison: if the reader gave up the direct way for a class, both
    // readings would call it and agree, and the test would show nothing.
    EXPECT_EQ(direct->layout(direct->ir.value_root).direct_init.has_value(), test.direct);
    // Clearing direct_init in every layout, not just the root's, makes the reader call nested
    // dataclasses such as Marked as well.
    for (DataclassLayout& layout : called->layouts) layout.direct_init.reset();
    PyResult<PyRef> direct_object = create_schema_object(std::move(direct).value());
    PyResult<PyRef> called_object = create_schema_object(std::move(called).value());
    ASSERT_TRUE(direct_object.ok() && called_object.ok());
    for (const char* payload_text : test.payloads) {
      SCOPED_TRACE(payload_text);
      const Bytes payload = map_payload(payload_text);
      // The order of the two reads does not matter, as each leaves the log empty for the next.
      const std::string expected = read(called_object->get(), payload);
      EXPECT_EQ(read(direct_object->get(), payload), expected);
    }
  }
}

}  // namespace
}  // namespace quorl::py
