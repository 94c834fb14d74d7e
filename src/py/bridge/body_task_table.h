// BodyTaskTable: which activation, and which run of it, each body task of a
// system runs.
//
// Code inside a body (a tell, an ask, the work a body hands off) is known
// only by the asyncio task it runs in, so each system records the tasks it
// starts for its bodies and looks the current task up. Loop thread only; the
// lock guards the map alone, and every Python call and release happens
// outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "py/binding/py_result.h"

namespace quorl::py {

// The run a body task belongs to.
struct BodyRun {
  PyRef activation;  // the Activation object
  uint64_t run = 0;
};

class BodyTaskTable {
 public:
  // Records that `task` runs `run` of `activation`, replacing what the task
  // ran before.
  void remember_task(PyObject* task, PyObject* activation, uint64_t run);
  // Drops the task's entry, when it has one.
  void forget_task(PyObject* task);

  // asyncio's current task, or empty when there is none (or asking failed).
  PyRef current_task_of();
  // The run of the current task; none outside a body task. An empty table
  // answers without asking asyncio.
  std::optional<BodyRun> current_activation();

 private:
  struct Entry {
    PyRef task;  // keeps the task, and so its identity, alive
    PyRef activation;
    uint64_t run = 0;
  };

  // How the current task is found, settled on first use: asyncio's own
  // table of current tasks read directly, when the task implementation
  // keeps one (Python 3.12 and 3.13 with the C tasks), else a call of
  // asyncio.current_task.
  struct CurrentTaskLookup {
    PyRef current_task;       // asyncio.current_task
    PyRef running_loop;       // _asyncio._get_running_loop, when the table is read
    PyRef current_tasks;      // _asyncio._current_tasks: loop -> its running task
  };
  PyResult<const CurrentTaskLookup*> lookup();

  std::optional<CurrentTaskLookup> lookup_;
  std::mutex lock_;
  std::unordered_map<PyObject*, Entry> tasks_;
  // Whether `tasks_` holds any, read without the lock.
  std::atomic<bool> holds_tasks_{false};
};

}  // namespace quorl::py
