#include "py/binding/native_type.h"

namespace quorl::py {

PyResult<PyTypeObject*> TypeCell::get() {
  if (type_ != nullptr) return type_;
  PyObject* made = PyType_FromSpec(spec_);
  if (made == nullptr) return raised();
  // Making a type can run Python code, which may have filled the cell
  // meanwhile on another thread: the first type made stays.
  if (type_ != nullptr) {
    Py_DECREF(made);
  } else {
    type_ = reinterpret_cast<PyTypeObject*>(made);
  }
  return type_;
}

int visit_all(PyObject* self, visitproc visit, void* arg,
              std::initializer_list<PyObject*> members) {
  for (PyObject* member : members) {
    if (member == nullptr) continue;
    if (int status = visit(member, arg)) return status;
  }
  return visit(reinterpret_cast<PyObject*>(Py_TYPE(self)), arg);
}

bool TypeCell::contains(PyObject* object) const {
  return type_ != nullptr && PyObject_TypeCheck(object, type_);
}

}  // namespace quorl::py
