/*
 * Compiles annotations and runs single values through a compiled schema. Encoding and decoding
 * both start at the schema's message root, and faults from the schema code become pending Python
 * exceptions on the way out.
 */
#include "py/schema/schema_hooks.h"

#include "py/binding/conversions.h"
#include "py/schema/schema_object.h"
#include "py/schema/values/value_reader.h"
#include "py/schema/values/value_writer.h"

namespace quorl::py {

PyResult<PyRef> schema_hook(PyObject* annotation) {
  QUORL_ASSIGN_OR_RETURN(CompiledSchema schema, raise_on_fault(compile_schema(annotation, true)));
  return create_schema_object(std::move(schema));
}

PyResult<PyRef> encode_hook(PyObject* schema_object, PyObject* value) {
  // The pointer is borrowed from schema_object, which has to stay alive until the call is done.
  QUORL_ASSIGN_OR_RETURN(const CompiledSchema* schema,
                         extract_schema_argument("schema", schema_object));
  return raise_on_fault(encode_row_object(*schema, schema->ir.message_root, value));
}

PyResult<PyRef> decode_hook(const std::shared_ptr<SystemRecord>& system, PyObject* schema_object,
                            PyObject* data) {
  QUORL_ASSIGN_OR_RETURN(const CompiledSchema* schema,
                         extract_schema_argument("schema", schema_object));
  // Subclasses of bytes pass, while a bytearray or memoryview is refused.
  if (!PyBytes_Check(data)) {
    return raise_error(PyExc_TypeError, "data must be bytes, not {}", type_name(data));
  }
  char* content = nullptr;
  Py_ssize_t size = 0;
  // Asking for the size allows NUL bytes inside the payload; without it they would be an error.
  if (PyBytes_AsStringAndSize(data, &content, &size) < 0) return raised();
  // The bytes object stays alive, and unchanged, for the whole read.
  const ByteView payload(reinterpret_cast<const uint8_t*>(content), static_cast<size_t>(size));
  return raise_on_fault(
      decode_with_schema(schema_object, schema->ir.message_root, payload, system));
}

}  // namespace quorl::py
