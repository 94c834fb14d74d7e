// The schema test hooks that ActorSystem and Client share: `_schema`,
// `_encode` and `_decode`.
#pragma once

#include <memory>

#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// `annotation` compiled with the canonical flag, as a Schema.
PyResult<PyRef> schema_hook(PyObject* annotation);

// `value` written under the message root of `schema`, as bytes.
PyResult<PyRef> encode_hook(PyObject* schema, PyObject* value);

// The one value `data` holds under the message root of `schema`, every ref
// in it bound to `system`.
PyResult<PyRef> decode_hook(const std::shared_ptr<SystemRecord>& system, PyObject* schema,
                            PyObject* data);

}  // namespace quorl::py
