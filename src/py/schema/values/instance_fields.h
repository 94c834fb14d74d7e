// InstanceFields: the values of a dataclass instance's fields, as the
// writer reads them.
//
// A field is read with getattr. For a class whose attribute lookup is the
// generic one and on which no class of its MRO has a data descriptor named
// like a field (no property, no slot), getattr of a field that the
// instance's __dict__ holds is that entry: the lookup then skips the walk
// of the MRO and reads the __dict__ with the field's interned name, whose
// hash is kept. Whether a class allows it is found once, when the schema is
// compiled; an instance of any other type, or a field missing from the
// __dict__, is read with getattr.
//
// The generated __init__ stores the fields in declaration order, so the
// __dict__ usually holds them in that order: the fields are asked for in
// order, and each is first looked for at the next entry, with its key
// compared by identity (field names and the keys __init__ stores are the
// same interned strings).
#pragma once

#include <span>

#include "py/binding/py_ref.h"

namespace quorl::py {

// Whether instances of exactly `cls` may have the fields named `names` read
// from their __dict__. Raises nothing: a lookup that fails only means that
// getattr reads them.
bool reads_instance_dict(PyObject* cls, std::span<const PyRef> names);

class InstanceFields {
 public:
  // The fields of `instance`, from its __dict__ when `dict_allowed` (what
  // reads_instance_dict said of its exact type).
  InstanceFields(PyObject* instance, bool dict_allowed);

  // getattr(instance, name), borrowed: valid until the next call or until
  // Python code runs (which may change the __dict__); NULL with the
  // exception set.
  PyObject* get(PyObject* name);

 private:
  PyObject* instance_;
  PyRef dict_;  // empty when the fields are read with getattr
  PyRef got_;   // the last value getattr gave
  // Where the walk over the __dict__ is, or -1 once an entry held another
  // key than the field asked for.
  Py_ssize_t next_entry_ = 0;
};

}  // namespace quorl::py
