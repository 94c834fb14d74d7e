// Schema: the Python object that holds a CompiledSchema.
#pragma once

#include <memory>

#include "py/schema/compile/compiled_schema.h"
#include "py/binding/py_result.h"

namespace quorl::py {

struct SchemaRecord {
  // Empty only once the cycle collector cleared the object.
  std::unique_ptr<const CompiledSchema> compiled;
};

PyResult<PyRef> create_schema_object(CompiledSchema schema);

// The compiled schema of `object`, a Schema (or an instance of a subclass)
// as the argument `name`; else the argument TypeError naming it.
PyResult<const CompiledSchema*> extract_schema_argument(const char* name, PyObject* object);

// The compiled schema of an object known to be a Schema.
const CompiledSchema* compiled_schema_of(PyObject* schema_object);

}  // namespace quorl::py
