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
//
// The Awaited of an ask made in this process is its own waiter (awaited.h):
// it holds a WaitState, and every call below takes it as it takes a waiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "py/binding/py_result.h"
#include "py/binding/python.h"

namespace quorl::py {

enum class WaiterState : uint8_t { kPending, kResult, kException, kCancelled };

// What `_asyncio_future_blocking` shows: None while no await yielded the
// waiter, True from the yield until the task takes the waiter, then False.
enum class Blocking : uint8_t { kNone, kYielded, kTaken };

struct DoneCallback {
  PyRef function;  // empty: no callback
  PyRef context;   // empty: the loop's own choice
};

// The methods a task looks up on a waiter, made once the waiter is used
// again and kept: each is bound to the waiter's link, which refers to the
// waiter without a reference, so that they make no cycle with it. A waiter
// waited on once, as the first read of most keys is, makes none: the link
// and four methods that it would keep for nothing. Going, they unlink the
// waiter.
struct BoundMethods {
  BoundMethods() = default;
  BoundMethods(BoundMethods&&) = default;
  BoundMethods& operator=(BoundMethods&&) = default;
  ~BoundMethods();

  PyRef link;
  PyRef get_loop;
  PyRef add_done_callback;
  PyRef result;
  PyRef cancel;
};

// The state of one wait, and what a task keeps in it.
struct WaitState {
  PyRef loop;
  WaiterState state = WaiterState::kPending;
  Blocking blocking = Blocking::kNone;
  PyRef value;           // the result or the exception
  PyRef traceback;       // the exception's traceback when it was set
  PyRef cancel_message;  // cancel's msg, or empty
  DoneCallback first;    // a task adds one callback: it needs no allocation
  std::vector<DoneCallback> more;
  BoundMethods bound;
  bool used_again = false;
  // The await that waited on it took its outcome: what the wait held is
  // dropped, and only done() and cancelled() still answer.
  bool handed = false;
};

// A new pending waiter of `loop`.
PyResult<PyRef> create_waiter(PyRef loop);

// The state of a new pending wait on `loop`, for an object that is its own
// waiter.
PyResult<WaitState> pending_wait(PyRef loop);

// The wait state of a waiter or of an Awaited that is its own waiter.
WaitState& wait_state_of(PyObject* waiter);

// What a task looks up on an object that is its own waiter but has none of
// a waiter's methods: `_asyncio_future_blocking`, get_loop,
// add_done_callback, result and cancel. Empty for any other name.
PyResult<PyRef> task_attribute(PyObject* waiter, PyObject* name);
PyResult<PyRef> task_attribute(PyObject* waiter, const char* name);
// Sets `_asyncio_future_blocking`; false for any other name.
PyResult<bool> set_task_attribute(PyObject* waiter, PyObject* name, PyObject* value);

// throw(typ, val=None, tb=None), as a future's iterator takes it: raises
// what it is given.
PyResult<PyRef> throw_into_wait(PyObject* const* args, Py_ssize_t nargs);

// For the collector: the references of a wait state, and dropping them.
int visit_wait_state(const WaitState& state, visitproc visit, void* arg);
void clear_wait_state(WaitState& state);

// One step of awaiting `waiter`, as PyIter_Send takes it: the waiter
// itself to yield while it is pending, else its result or its exception,
// which ends the wait.
PySendResult step_waiter(PyObject* waiter, PyObject** result);

// The await that waited on `state` is over (it returned, raised or was
// closed): the result, exception and cancel message the wait held are
// dropped, so that a waiter kept for the next wait keeps nothing of this
// one alive. Their later reads raise InvalidStateError.
void end_wait(WaitState& state);

// Whether `object` is a waiter, or an Awaited that is its own waiter.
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
// of them; the asks of a system, many at a time, go round more. A waiter
// holds nothing once its await is over (end_wait). Loop thread only.
class WaiterPool {
 public:
  // What makes a new waiter of `loop`; `context` is take's.
  using Make = PyResult<PyRef> (*)(PyObject* loop, const void* context);

  explicit WaiterPool(size_t limit) : limit_(limit) {}

  // A pending waiter of `loop`: one of the ring made pending again, or one
  // that `make` made (create_waiter when none is given).
  PyResult<PyRef> take(PyObject* loop, Make make = nullptr, const void* context = nullptr);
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
