/*
 * Wraps the outcome of an activation write in a Python object, so that it can travel through
 * Python code and be moved out again in C++ by take_taken.
 */
#include "py/activation/taken.h"

#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/binding/native_type.h"
#include "py/system/guarded.h"

namespace quorl::py {
namespace {

struct TakenRecord {
  std::unique_ptr<Guarded<std::optional<TakenPages>>> content;
};

PyType_Slot taken_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "What the replicas hold for a key, or nothing when no replica has a state for it.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<TakenRecord>>)},
    {0, nullptr},
};

// The type has no collector flag because its content is pages, a token and a flag, not references
// to Python objects.
PyType_Spec taken_spec = {
    "quorl._quorl.Taken", sizeof(NativeObject<TakenRecord>), 0, kFinalClass, taken_slots,
};

TypeCell taken_type(taken_spec);

}  // namespace

PyResult<PyRef> create_taken_object(std::optional<TakenPages> content) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, taken_type.get());
  return allocate(type, TakenRecord{std::make_unique<Guarded<std::optional<TakenPages>>>(
                            std::move(content))});
}

PyResult<std::optional<TakenPages>> take_taken(PyObject* object) {
  // The type has to be checked first, since record_of reads the object's memory as a TakenRecord.
  if (!taken_type.contains(object)) {
    return raise_error(PyExc_TypeError, "an activation write answered {}, not what it takes",
                       type_name(object));
  }
  // The exchange leaves nothing behind, so a second take looks the same as a write that had
  // nothing to answer.
  return record_of<TakenRecord>(object).content->with(
      [](std::optional<TakenPages>& content) { return std::exchange(content, std::nullopt); });
}

}  // namespace quorl::py
