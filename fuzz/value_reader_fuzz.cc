// Feeds arbitrary payloads to the value reader, as messages and states from
// peers and stores reach it, under schemas of every kind of annotation, in an
// embedded interpreter. Bad bytes must end in a SchemaError, a TypeError or
// one of the Python errors a value's own constructor raises (ValueError,
// OverflowError, RecursionError): never a crash or a hang. A value read must
// write again, and what it writes must read and write to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "checks.h"
#include "py/binding/py_ref.h"
#include "py/binding/python.h"
#include "py/binding/python_scope.h"
#include "py/schema/compile/compiled_schema.h"
#include "py/schema/schema_object.h"
#include "py/schema/values/value_reader.h"
#include "py/schema/values/value_writer.h"
#include "py/system/module_types.h"

// The interpreter keeps what it allocates until the process ends.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace quorl::py {
namespace {

using fuzz::check;

// The types, in a module of their own so that get_type_hints finds them; the
// package's Opaque is stood in for, as the package is not loaded here.
constexpr char kTypes[] = R"(
import dataclasses, datetime, decimal, enum, pathlib, sys, types, uuid
from collections.abc import Mapping
from typing import Annotated, Literal

package = types.ModuleType("quorl")
class Opaque:
    def __init__(self, encode, decode):
        self.encode, self.decode = encode, decode
package.Opaque = Opaque
sys.modules["quorl"] = package

class Color(enum.Enum):
    RED = "red"
    GREEN = "green"

@dataclasses.dataclass(frozen=True)
class Point:
    x: int
    y: int = 0

@dataclasses.dataclass(frozen=True)
class Line:
    start: Point
    end: Point

@dataclasses.dataclass(frozen=True)
class Tree:
    value: str
    kids: tuple["Tree", ...] = ()

@dataclasses.dataclass(frozen=True)
class Mixed:
    a: int
    b: str | None
    c: tuple[Point, ...]
    d: Mapping[str, float]
    e: frozenset[Literal["x", "y"]]
    f: datetime.datetime
    g: uuid.UUID
    h: Color
    i: Point | Line | int
    k: bytes
    l: decimal.Decimal
    m: datetime.date
    n: datetime.time
    o: datetime.timedelta
    p: pathlib.PurePosixPath
    q: bool
    r: Ref[Point]
    s: Annotated[int, Opaque(lambda value: value.to_bytes((value.bit_length() + 7) // 8),
                             lambda data: int.from_bytes(data))]

type Deep = tuple[Deep, ...] | int

SCHEMAS = [Mixed, Tree, Deep, Point | Line, Mapping[str, tuple[float | None, ...]], Ref[Tree]]
)";

struct Fuzzed {
  std::vector<PyRef> schemas;  // Schema objects, each compiled twice: plain and canonical
};

Fuzzed* fuzzed = nullptr;

PyRef run_types() {
  PyObject* sys_modules = PyImport_GetModuleDict();
  PyRef module = PyRef::steal(PyModule_New("value_reader_fuzz_types"));
  check(module && PyDict_SetItemString(sys_modules, "value_reader_fuzz_types", module.get()) == 0);
  PyObject* globals = PyModule_GetDict(module.get());
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyResult<PyTypeObject*> ref_class = ref_type.get();
  check(ref_class.ok());
  PyDict_SetItemString(globals, "Ref", reinterpret_cast<PyObject*>(ref_class.value()));
  PyObject* exec = PyDict_GetItemString(PyEval_GetBuiltins(), "exec");
  PyRef source = PyRef::steal(PyUnicode_FromString(kTypes));
  PyRef done = PyRef::steal(PyObject_CallFunctionObjArgs(exec, source.get(), globals, nullptr));
  if (!done) PyErr_Print();
  check(bool(done));
  return PyRef::borrow(PyDict_GetItemString(globals, "SCHEMAS"));
}

// Whether a failed read failed as reading outside bytes may.
bool is_refusal(const SchemaFault& fault) {
  if (fault.kind != SchemaFault::Kind::kPython) return true;
  PyObject* exception = fault.exception.get();
  return PyErr_GivenExceptionMatches(exception, PyExc_ValueError) ||
         PyErr_GivenExceptionMatches(exception, PyExc_OverflowError) ||
         PyErr_GivenExceptionMatches(exception, PyExc_RecursionError);
}

void read_and_rewrite(PyObject* schema_object, NodeIndex row, ByteView payload) {
  const CompiledSchema& schema = *compiled_schema_of(schema_object);
  SchemaResult<PyRef> value = decode_with_schema(schema_object, row, payload, {});
  if (!value.ok()) {
    check(is_refusal(value.error()));
    return;
  }
  SchemaResult<Bytes> written = encode_row(schema, row, value->get());
  check(written.ok());
  SchemaResult<PyRef> again = decode_with_schema(schema_object, row, *written, {});
  check(again.ok());
  SchemaResult<Bytes> rewritten = encode_row(schema, row, again->get());
  check(rewritten.ok() && *rewritten == *written);
}

}  // namespace
}  // namespace quorl::py

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace quorl::py;
  Py_InitializeEx(0);
  // The fuzzer's thread plays the loop thread for the life of the process.
  static PythonScope scope;
  fuzzed = new Fuzzed;
  PyRef annotations = run_types();
  for (Py_ssize_t i = 0; i < PyList_Size(annotations.get()); ++i) {
    for (const bool canonical : {false, true}) {
      SchemaResult<CompiledSchema> compiled =
          compile_schema(PyList_GetItem(annotations.get(), i), canonical);
      check(compiled.ok());
      PyResult<PyRef> object = create_schema_object(std::move(compiled).value());
      check(object.ok());
      fuzzed->schemas.push_back(std::move(object).value());
    }
  }
  return 0;
}

// The first byte chooses the schema and whether the payload is its value or
// its message form; the rest is the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl::py;
  if (size == 0) return 0;
  PyObject* schema_object = fuzzed->schemas[(data[0] >> 1) % fuzzed->schemas.size()].get();
  const quorl::SchemaIr& ir = compiled_schema_of(schema_object)->ir;
  const quorl::NodeIndex row = (data[0] & 0x01) ? ir.message_root : ir.value_root;
  read_and_rewrite(schema_object, row, quorl::ByteView(data + 1, size - 1));
  return 0;
}
