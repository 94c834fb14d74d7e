// ClassFields: attributes of the instances of one class, read through the
// class's own descriptors.
//
// The limited API reads a field of a datetime, a timedelta or a UUID only
// by name: each read looks the name up along the class's MRO before it
// calls the descriptor that holds the field. The descriptors belong to the
// class, so they are found once, when a value of a new class comes, and
// every read then calls the descriptor's getter directly, as the lookup
// would have. Meant for values of exactly one standard class, whose
// instances hold no __dict__ that could shadow a field; a name that is not
// a descriptor on the class is read with getattr.
//
//   static ClassFields fields({"days", "seconds", "microseconds"});
//   QUORL_TRY(fields.bind(Py_TYPE(value)));
//   QUORL_ASSIGN_OR_RETURN(int64_t days, fields.int64_at(0, value));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "py/schema/schema_fault.h"

namespace quorl::py {

class ClassFields {
 public:
  ClassFields(std::initializer_list<const char*> names);

  // Finds the descriptors on `type`, unless they were found on it last.
  SchemaStatus bind(PyTypeObject* type);

  // Field `i` of `value`, an instance of exactly the bound class.
  SchemaResult<PyRef> at(size_t i, PyObject* value) const;
  // The same, an int, as a 64-bit integer.
  SchemaResult<int64_t> int64_at(size_t i, PyObject* value) const;

 private:
  using Getter = PyObject* (*)(PyObject* descriptor, PyObject* instance, PyObject* type);

  struct Field {
    PyObject* descriptor = nullptr;  // owned; none: read with getattr
    Getter get = nullptr;
  };

  PyObject* read(size_t i, PyObject* value) const;

  std::vector<const char*> texts_;
  std::vector<PyObject*> names_;  // interned, once the first class is bound
  std::vector<Field> fields_;
  PyObject* type_ = nullptr;  // owned
};

}  // namespace quorl::py
