// Writes: the test hook that watches the pages a node writes.
#include "py/system/writes.h"

#include <optional>

#include "core/msgpack/msg_reader.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/system/module_types.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

// The state behind one Writes object. The guarded page sits on the heap so that the record can be
// moved into its Python object while the guard stays where it is.
struct WritesRecord {
  PyRef payloads;  // a list, the same object for the life of the hook
  std::unique_ptr<Guarded<std::optional<Bytes>>> fail_on =
      std::make_unique<Guarded<std::optional<Bytes>>>();
};

WritesRecord& writes_of(PyObject* self) { return record_of<WritesRecord>(self); }

PyResult<PyRef> writes_payloads(PyObject* self, void*) { return writes_of(self).payloads.clone(); }

// Copies the page out under the guard and makes the bytes object afterwards; None means that no
// failure is armed, as after one has fired.
PyResult<PyRef> writes_fail_on(PyObject* self, void*) {
  std::optional<Bytes> page =
      writes_of(self).fail_on->with([](const std::optional<Bytes>& held) { return held; });
  if (!page) return PyRef::borrow(Py_None);
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(page->data()),
                                           static_cast<Py_ssize_t>(page->size())));
}

PyStatus writes_set_fail_on(PyObject* self, PyObject* value, void*) {
  // Python calls a setter with a null value for `del hook.fail_on`; None is the way to disarm the
  // hook.
  if (value == nullptr) return raise_error(PyExc_AttributeError, "fail_on cannot be deleted");
  std::optional<Bytes> page;
  if (value != Py_None) {
    // The value is converted before the guard is taken, so one that cannot be read as bytes raises
    // and leaves the page armed before in place.
    QUORL_ASSIGN_OR_RETURN(page, read_bytes("page", value));
  }
  writes_of(self).fail_on->with([&](std::optional<Bytes>& held) { held = std::move(page); });
  return {};
}

// Only `payloads` is a Python reference; `fail_on` holds plain bytes, which cannot be part of a
// cycle.
int writes_traverse(PyObject* self, visitproc visit, void* arg) {
  return visit_all(self, visit, arg, {writes_of(self).payloads.get()});
}

PyStatus writes_clear(PyObject* self) {
  // Moved into a local first, so that the record is already empty when the list is released and
  // its destruction can run other code.
  PyRef payloads = std::move(writes_of(self).payloads);
  return {};
}

// Whether the page's bytes begin with a msgpack bin holding `wanted`.
bool holds_bin(const Bytes& page, const Bytes& wanted) {
  // Only the first value of the page is read, and what follows it is ignored. With `wanted` "ab",
  // a page starting C4 02 61 62 (a bin of length 2) matches; one starting with another msgpack
  // type fails to read as a bin and does not.
  MsgReader reader(page);
  MsgResult<ByteView> bin = reader.read_bin();
  return bin.ok() &&
         std::equal(bin.value().begin(), bin.value().end(), wanted.begin(), wanted.end());
}

PyGetSetDef writes_getters[] = {
    {"payloads", entry<&writes_payloads>, nullptr,
     "Every page written since this started watching, in the order they were written.", nullptr},
    {"fail_on", entry<&writes_fail_on>, entry<&writes_set_fail_on>,
     "A page whose write raises instead of happening, once.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot writes_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "The pages this node writes, for a test that has to see them.\n\nA test hook, not part "
         "of the API: the only way to watch a write from outside used to be a codec of one's "
         "own,\nwhich is an extension point the library does not otherwise need.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<WritesRecord>>)},
    {Py_tp_traverse, slot(&writes_traverse)},
    {Py_tp_clear, slot(entry<&writes_clear>)},
    {Py_tp_getset, writes_getters},
    {0, nullptr},
};

PyType_Spec writes_spec = {
    "quorl._quorl.Writes", sizeof(NativeObject<WritesRecord>), 0, kFinalClass | Py_TPFLAGS_HAVE_GC,
    writes_slots,
};

}  // namespace

TypeCell writes_type(writes_spec);

PyResult<PyRef> install_writes_hook(SystemRecord& system) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, writes_type.get());
  QUORL_ASSIGN_OR_RETURN(PyRef payloads, checked(PyList_New(0)));
  QUORL_ASSIGN_OR_RETURN(PyRef hook, allocate(type, WritesRecord{std::move(payloads)}));
  // The old hook leaves the slot under the guard but is released only when this function returns,
  // so its destructor never runs with the guard held.
  PyRef replaced =
      system.writes_hook.with([&](PyRef& held) { return std::exchange(held, hook.clone()); });
  return hook;
}

PyStatus watch_page_write(SystemRecord& system, const PageMap& pages) {
  // A reference of its own keeps the hook alive through this call, even if another one is
  // installed meanwhile.
  PyRef hook = system.writes_hook.with([](const PyRef& held) { return held.clone(); });
  if (!hook) return {};
  WritesRecord& writes = writes_of(hook.get());
  std::optional<Bytes> fail_on =
      writes.fail_on->with([](const std::optional<Bytes>& held) { return held; });
  // The pages are all checked before any is recorded, so a write that is made to fail leaves
  // nothing in `payloads`. Disarming before the raise lets the next write of the same page go
  // through.
  if (fail_on) {
    for (const auto& [name, page] : pages) {
      if (!holds_bin(page, *fail_on)) continue;
      writes.fail_on->with([](std::optional<Bytes>& held) { held.reset(); });
      return raise_error(PyExc_ValueError, "value save failed");
    }
  }
  // The list is gone once the garbage collector has cleared the hook.
  if (!writes.payloads) return {};
  for (const auto& [name, page] : pages) {
    QUORL_ASSIGN_OR_RETURN(
        PyRef bytes, checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(page.data()),
                                                       static_cast<Py_ssize_t>(page.size()))));
    // An append that fails ends the write with that error, and the pages appended before it stay
    // in the list.
    QUORL_TRY(checked_status(PyList_Append(writes.payloads.get(), bytes.get())));
  }
  return {};
}

}  // namespace quorl::py
