#include "py/bridge/body_task_table.h"

#include "py/binding/conversions.h"

namespace quorl::py {

void BodyTaskTable::remember_task(PyObject* task, PyObject* activation, uint64_t run) {
  Entry entry{PyRef::borrow(task), PyRef::borrow(activation), run};
  {
    std::lock_guard guard(lock_);
    std::swap(tasks_[task], entry);
    holds_tasks_.store(true, std::memory_order_relaxed);
  }
  // `entry` now holds what the task ran before, released here.
}

void BodyTaskTable::forget_task(PyObject* task) {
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

PyRef BodyTaskTable::current_task_of() {
  if (!current_task_) {
    PyResult<PyRef> function = import_attribute("asyncio", "current_task");
    if (!function.ok()) {
      PyErr_Clear();
      return {};
    }
    current_task_ = std::move(function).value();
  }
  PyObject* task = PyObject_CallNoArgs(current_task_.get());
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
  std::lock_guard guard(lock_);
  auto found = tasks_.find(task.get());
  if (found == tasks_.end()) return std::nullopt;
  return BodyRun{found->second.activation.clone(), found->second.run};
}

}  // namespace quorl::py
