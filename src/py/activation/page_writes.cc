/*
 * Turns a state change of an activation into a page write, sends it, and applies the answer to the
 * activation's fields. A write goes to the running node if there is one, fails as unavailable when
 * the system belongs to a cluster but has no running node, and is otherwise done locally. The
 * caller waits on a future of its own, completed only after the fields are updated. Writes are
 * numbered in order of submission, so that a run that ended with writes in flight can stay parked
 * until those it depends on have completed.
 */
#include "py/activation/page_writes.h"

#include <algorithm>

#include "py/activation/activation.h"
#include "py/activation/activation_end.h"
#include "py/activation/local_writes.h"
#include "py/activation/run_end.h"
#include "py/binding/errors.h"
#include "py/bridge/future_glue.h"
#include "py/bridge/loop_calls.h"
#include "py/cluster/native_tasks.h"
#include "py/system/system_record.h"
#include "py/system/writes.h"

namespace quorl::py {

// Subclasses of the fencing error count too. A negative answer means the check itself raised, and
// that error is passed on.
PyResult<bool> is_fencing(PyObject* exception) {
  QUORL_ASSIGN_OR_RETURN(PyObject * fencing, error_type(ErrorType::kFencing));
  const int answer = PyObject_IsInstance(exception, fencing);
  if (answer < 0) return raised();
  return answer == 1;
}

namespace {

// The outcome a run parked while writes were in flight, once the last of
// those it waits for completed.
struct Unparked {
  uint64_t run_number = 0;
  PyRef outcome;
};

PyStatus on_pages_written(PyObject* activation_object, PyObject* caller, StateChange& change,
                          uint64_t number, PyObject* write) {
  ActivationRecord& activation = activation_of(activation_object);
  PyResult<PyRef> result = future_result(write);
  if (result.ok()) {
    // The old state value is moved out and dropped after the lock is released, since dropping a
    // reference can run Python code. A change with neither a value nor a deletion leaves the state
    // value as it was.
    PyRef replaced = activation.fields.with([&](ActivationFields& fields) {
      fields.written_pages = change.pages.value_or(PageMap{});
      fields.deleted = change.deleted;
      fields.behavior_changed = fields.behavior_changed || change.became;
      if (change.deleted || change.value) return std::exchange(fields.state_value, change.value.clone());
      return PyRef();
    });
    PyObject* value = change.answer && change.value ? change.value.get() : Py_None;
    QUORL_TRY(resolve_unless_done(caller, value));
  } else {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    QUORL_ASSIGN_OR_RETURN(bool fenced, is_fencing(exception.get()));
    // Fencing concerns the whole activation, so it is stopped; any other error goes to the caller
    // of this write alone.
    if (fenced) {
      QUORL_TRY(stop_activation(activation_object));
    } else {
      // A caller cancelled meanwhile is already done, and completing it again would raise.
      QUORL_ASSIGN_OR_RETURN(bool done, future_done(caller));
      if (!done) QUORL_TRY(set_future_exception(caller, exception.get()));
    }
  }
  std::optional<Unparked> unparked = activation.fields.with([&](ActivationFields& fields) {
    std::vector<uint64_t>& pending = fields.writes_in_flight;
    pending.erase(std::remove(pending.begin(), pending.end(), number), pending.end());
    // Numbers stand in ascending order, so the front is the oldest write pending. With
    // `parked_until` 5 and writes 4 and 6 pending, the run stays parked; once 4 completes, the
    // front is 6 and the run ends without waiting for it.
    const bool earlier_pending =
        !pending.empty() && fields.run && pending.front() <= fields.run->parked_until;
    std::optional<Unparked> taken;
    // The flag is cleared under the same lock that tests it, so a parked outcome is taken by one
    // completion only.
    if (!earlier_pending && fields.run && fields.run->parked) {
      fields.run->parked = false;
      taken = Unparked{fields.run->run_number, std::move(fields.run->parked_outcome)};
    }
    return taken;
  });
  if (!unparked) return {};
  return end_run(activation_object, unparked->run_number, std::move(unparked->outcome));
}

}  // namespace

PyResult<PyRef> submit_write(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                             std::string_view key, PageWrite write) {
  if (write.kind == PageWriteKind::kWriting) QUORL_TRY(watch_page_write(*system, write.pages));
  QUORL_ASSIGN_OR_RETURN(PyRef future, system->new_loop_future());
  if (std::optional<RunningNode> running = running_node(*system)) {
    spawn_key_request_task(*running, std::string(actor), std::string(key), std::move(write),
                           future.clone());
    return future;
  }
  const bool in_cluster = system->client() || system->cluster_object.with([](const PyRef& cluster) {
    return static_cast<bool>(cluster);
  });
  if (in_cluster) {
    // The failure is delivered through the future, like one the node would answer, and nothing is
    // written locally.
    QUORL_ASSIGN_OR_RETURN(PyRef error, new_error(ErrorType::kUnavailable,
                                                  fmt::format("{}/{}: this node is not in its "
                                                              "cluster",
                                                              actor, key)));
    QUORL_TRY(set_future_exception(future.get(), error.get()));
    return future;
  }
  QUORL_TRY(write_locally(system, actor, key, std::move(write), future.get()));
  return future;
}

PageWrite page_write_of(ActivationRecord& activation, const StateChange& change) {
  const uint64_t token =
      activation.fields.with([](ActivationFields& fields) { return fields.release_token; });
  if (change.deleted) return PageWrite{PageWriteKind::kDeleting, std::nullopt, {}, token, true};
  return PageWrite{PageWriteKind::kWriting, std::nullopt, change.pages.value_or(PageMap{}), token,
                   true};
}

PyResult<PyRef> save_pages(PyObject* activation_object, StateChange change) {
  ActivationRecord& activation = activation_of(activation_object);
  // A write that outlives its activation (from a task the body left behind)
  // would overwrite the state of the key's next activation.
  const bool finished =
      activation.fields.with([](ActivationFields& fields) { return fields.phase == Phase::kFinished; });
  if (finished) {
    return raise_error(PyExc_RuntimeError,
                       "the activation of {}/{} is over, and a write now would overwrite the "
                       "state of the one after it",
                       activation.actor, activation.key);
  }
  QUORL_ASSIGN_OR_RETURN(PyRef caller, activation.system->new_loop_future());
  PageWrite write = page_write_of(activation, change);
  // Set before the answer is known, while `written_pages` follows only once the write succeeded.
  activation.fields.with([&](ActivationFields& fields) {
    fields.latest_pages = change.pages.value_or(PageMap{});
  });
  QUORL_ASSIGN_OR_RETURN(
      PyRef written, submit_write(activation.system, activation.actor, activation.key, std::move(write)));
  const uint64_t number =
      activation.fields.with([](ActivationFields& fields) { return ++fields.writes_submitted; });
  QUORL_TRY(add_done_callback_with(
      written.get(), [activation = PyRef::borrow(activation_object), caller = caller.clone(),
                      change = std::move(change), number](PyObject* args) mutable -> PyStatus {
        return on_pages_written(activation.get(), caller.get(), change, number,
                                PyTuple_GetItem(args, 0));
      }));
  // asyncio schedules a done callback on the loop rather than calling it at once, so the number is
  // listed before `on_pages_written` removes it, even for a write already answered.
  activation.fields.with([&](ActivationFields& fields) { fields.writes_in_flight.push_back(number); });
  return caller;
}

}  // namespace quorl::py
