// Schema: a compiled annotation.
#include "py/schema/schema_object.h"

#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

// Reports the classes and hook callables that the compiled schema owns, so the collector can find
// cycles through them, such as a class with an attribute holding its own Schema.
int schema_traverse(PyObject* self, visitproc visit, void* arg) {
  const CompiledSchema* schema = record_of<SchemaRecord>(self).compiled.get();
  // Null once schema_clear has run; there is then nothing left to report.
  if (schema != nullptr) {
    for (const PyRef& cls : schema->classes) Py_VISIT(cls.get());
    for (const OpaqueHooks& hooks : schema->hooks) {
      Py_VISIT(hooks.encode.get());
      Py_VISIT(hooks.decode.get());
    }
  }
  return visit_all(self, visit, arg, {});
}

PyStatus schema_clear(PyObject* self) {
  // Dropping the compiled schema releases its references at once and breaks the cycle. The object
  // itself may still be reached afterwards, so the pointer has to be tested before use.
  record_of<SchemaRecord>(self).compiled.reset();
  return {};
}

PyType_Slot schema_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "A compiled annotation: what a state, a message or a reply is written from and read "
         "into.\n\nCompiling walks the annotation once. From then on nothing is reflected again: "
         "a value is written straight to\nmsgpack and read straight from it, with no structure in "
         "between.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<SchemaRecord>>)},
    {Py_tp_traverse, slot(&schema_traverse)},
    {Py_tp_clear, slot(entry<&schema_clear>)},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC makes the traverse slot mandatory, and every reference added to
// CompiledSchema must be visited there too.
PyType_Spec schema_spec = {
    "quorl._quorl.Schema",
    sizeof(NativeObject<SchemaRecord>),
    0,
    kFinalClass | Py_TPFLAGS_HAVE_GC,
    schema_slots,
};

}  // namespace

TypeCell schema_type(schema_spec);

PyResult<PyRef> create_schema_object(CompiledSchema schema) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, schema_type.get());
  return allocate(type, SchemaRecord{std::make_unique<const CompiledSchema>(std::move(schema))});
}

// Does no type check, so another object would be misread as a SchemaRecord. The result is null
// after a clear.
const CompiledSchema* compiled_schema_of(PyObject* schema_object) {
  return record_of<SchemaRecord>(schema_object).compiled.get();
}

PyResult<const CompiledSchema*> extract_schema_argument(const char* name, PyObject* object) {
  // Must come before the record is read, since the cast relies on it.
  if (!schema_type.contains(object)) {
    return raise_error(PyExc_TypeError, "{} must be a Schema, not {}", name, type_name(object));
  }
  const CompiledSchema* schema = compiled_schema_of(object);
  if (schema == nullptr) {
    return raise_error(PyExc_RuntimeError, "{} was cleared by the garbage collector", name);
  }
  return schema;
}

}  // namespace quorl::py
