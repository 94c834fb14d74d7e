/*
 * Keys body runs by the address of their asyncio task, so a call made inside a body can be traced
 * to its run. remember_task and forget_task change the map and the holds_tasks_ flag together
 * under the lock. current_activation tests that flag, finds the current task through what lookup()
 * settled, and only then locks to search the map.
 */
#include "py/bridge/body_task_table.h"

#include "py/binding/conversions.h"

namespace quorl::py {

void BodyTaskTable::remember_task(PyObject* task, PyObject* activation, uint64_t run) {
  Entry entry{PyRef::borrow(task), PyRef::borrow(activation), run};
  {
    std::lock_guard guard(lock_);
    // For a task not yet in the map, tasks_[task] first creates an empty Entry, so the swap leaves
    // nothing to release.
    std::swap(tasks_[task], entry);
    holds_tasks_.store(true, std::memory_order_relaxed);
  }
  // `entry` now holds what the task ran before, released here.
}

void BodyTaskTable::forget_task(PyObject* task) {
  // Declared outside the locked block, so its references drop after the unlock: a release can run
  // Python code that comes back to this table.
  Entry removed;
  {
    std::lock_guard guard(lock_);
    auto found = tasks_.find(task);
    if (found == tasks_.end()) return;
    removed = std::move(found->second);
    tasks_.erase(found);
    holds_tasks_.store(!tasks_.empty(), std::memory_order_relaxed);
  }
}

PyResult<const BodyTaskTable::CurrentTaskLookup*> BodyTaskTable::lookup() {
  if (lookup_) return &*lookup_;
  CurrentTaskLookup found;
  QUORL_ASSIGN_OR_RETURN(found.current_task, import_attribute("asyncio", "current_task"));
  // The C tasks of 3.12 and 3.13 note each loop's running task in this
  // dict, which their current_task reads; 3.14 keeps it elsewhere.
  constexpr unsigned long kTasksLeaveTheTable = 0x030E0000;
  if (Py_Version < kTasksLeaveTheTable) {
    PyResult<PyRef> own = import_attribute("_asyncio", "current_task");
    PyResult<PyRef> tasks = import_attribute("_asyncio", "_current_tasks");
    PyResult<PyRef> loop = import_attribute("_asyncio", "_get_running_loop");
    if (own.ok() && tasks.ok() && loop.ok()) {
      // The dict is read only if asyncio.current_task is still the C function; a replacement may
      // keep its tasks elsewhere.
      if (own.value().get() == found.current_task.get() && PyDict_CheckExact(tasks.value().get())) {
        found.current_tasks = std::move(tasks).value();
        found.running_loop = std::move(loop).value();
      }
    } else {
      PyErr_Clear();
    }
  }
  // Stored only on success, so a failed import of asyncio.current_task is tried again on the next
  // call.
  lookup_ = std::move(found);
  return &*lookup_;
}

PyRef BodyTaskTable::current_task_of() {
  PyResult<const CurrentTaskLookup*> found = lookup();
  if (!found.ok()) {
    PyErr_Clear();
    return {};
  }
  const CurrentTaskLookup& lookup = *found.value();
  if (lookup.current_tasks) {
    PyObject* loop = PyObject_CallNoArgs(lookup.running_loop.get());
    if (loop == nullptr) {
      PyErr_Clear();
      return {};
    }
    PyObject* task = PyDict_GetItemWithError(lookup.current_tasks.get(), loop);
    Py_DECREF(loop);
    if (task == nullptr) {
      PyErr_Clear();
      return {};
    }
    // The dict lends its reference, so the result takes one of its own.
    return PyRef::borrow(task);
  }
  PyObject* task = PyObject_CallNoArgs(lookup.current_task.get());
  if (task == nullptr) {
    PyErr_Clear();
    return {};
  }
  PyRef owned = PyRef::steal(task);
  if (task == Py_None) return {};
  return owned;
}

std::optional<BodyRun> BodyTaskTable::current_activation() {
  if (!holds_tasks_.load(std::memory_order_relaxed)) return std::nullopt;
  PyRef task = current_task_of();
  if (!task) return std::nullopt;
  // Locked after `task` is declared, so the guard unlocks before that reference is released.
  std::lock_guard guard(lock_);
  auto found = tasks_.find(task.get());
  if (found == tasks_.end()) return std::nullopt;
  return BodyRun{found->second.activation.clone(), found->second.run};
}

}  // namespace quorl::py
