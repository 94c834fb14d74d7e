// Waiter: a future of this module's own, for the waits that native code
// ends: an ask's answer, an inbox read that waits for a message.
//
// An asyncio task waits on it as on a loop future: `await` yields the
// waiter itself, and the task takes it by its `_asyncio_future_blocking`,
// `get_loop` and `add_done_callback`, and reads it back with `result`.
// Native code completes it without a call into Python; only its
// done-callbacks go to the loop, each with the context it was added with,
// as a future schedules them. Its `result`, `exception`, `cancel`,
// callbacks and awaiting behave as asyncio.Future's, errors included.
//
// Making a loop future costs two Python frames (the loop's create_future
// and the future's look at the loop's debug flag), and a task waits on one
// through a new iterator: a waiter is made once and used again, and what a
// task looks up on it is found without a lookup by name.
//
// A waiter is no asyncio.Future, and asyncio.isfuture takes it for one only
// while a task waits on it: `_asyncio_future_blocking` is None until an
// await yields it. Code that is handed one (an inbox read's awaitable)
// awaits it, and asyncio.ensure_future makes a task of it.
#pragma once

#include <cstddef>
#include <vector>

#include "py/binding/py_result.h"
#include "py/binding/python.h"

namespace quorl::py {

// A new pending waiter of `loop`.
PyResult<PyRef> create_waiter(PyRef loop);

// One step of awaiting `waiter`, as PyIter_Send takes it: the waiter
// itself to yield while it is pending, else its result or its exception.
PySendResult step_waiter(PyObject* waiter, PyObject** result);

// Whether `object` is a waiter.
bool is_waiter(PyObject* object);

// The calls on a waiter that loop_calls.h makes on any future: the same
// behaviour, and the same errors, without a call into Python.
bool waiter_done(PyObject* waiter);
bool waiter_cancelled(PyObject* waiter);
PyResult<PyRef> waiter_result(PyObject* waiter);
PyResult<PyRef> waiter_exception(PyObject* waiter);
PyStatus set_waiter_result(PyObject* waiter, PyObject* value);
PyStatus set_waiter_exception(PyObject* waiter, PyObject* exception);
PyStatus cancel_waiter(PyObject* waiter);

// Waiters used again, wait after wait. Each take looks at the next waiter
// of a ring: taken again when nothing else refers to it any more; when it
// is busy, a new waiter joins the ring, which grows up to `limit` and then
// replaces busy waiters. A waiter is still referred to while the loop runs
// the callback it woke, so one wait after another takes turns between two
// of them; the asks of a system, many at a time, go round more. What the
// last wait of a waiter left in it is dropped when it is taken again.
// Loop thread only.
class WaiterPool {
 public:
  explicit WaiterPool(size_t limit) : limit_(limit) {}

  // A pending waiter of `loop`.
  PyResult<PyRef> take(PyObject* loop);
  // Drops every waiter.
  void clear();
  // Visits each waiter, for the collector.
  int visit(visitproc visit, void* arg) const;

 private:
  size_t limit_;
  std::vector<PyRef> ring_;
  size_t next_ = 0;
};

}  // namespace quorl::py
