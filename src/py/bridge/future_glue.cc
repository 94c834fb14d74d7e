/*
 * Carries results and failures between native code and asyncio futures by calling the futures'
 * Python methods by name. A future is asked whether it is done before it is completed, because
 * asyncio raises InvalidStateError on a second completion. Follow-up work hangs on done-callbacks:
 * a spawned task stays in the system's side tasks until its callback removes it and reports, and
 * an awaitable update passes through two futures, the change and then its write, before the
 * caller's future completes. Python failures travel as the pending exception, which is taken off
 * before further Python calls are made.
 */
#include "py/bridge/future_glue.h"

#include "py/binding/conversions.h"
#include "py/binding/errors.h"
#include "py/system/node_values.h"
#include "py/system/system_lifecycle.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

// PyObject_IsTrue answers -1 when the truth test itself raises, so that case is split off before
// the comparison; 1 gives true and 0 gives false.
PyResult<bool> call_predicate(PyObject* object, const char* method) {
  QUORL_ASSIGN_OR_RETURN(PyRef answer, checked(PyObject_CallMethod(object, method, nullptr)));
  const int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return raised();
  return truth == 1;
}

// object.method(argument); a tuple argument stays one argument.
PyStatus call_with(PyObject* object, const char* method, PyObject* argument) {
  QUORL_ASSIGN_OR_RETURN(PyRef bound, attribute(object, method));
  QUORL_TRY(checked(PyObject_CallFunctionObjArgs(bound.get(), argument, nullptr)));
  return {};
}

PyStatus call_without(PyObject* object, const char* method) {
  QUORL_TRY(checked(PyObject_CallMethod(object, method, nullptr)));
  return {};
}

ErrorType error_type_of(WriteFailure::Kind kind) {
  switch (kind) {
    case WriteFailure::Kind::Unavailable:
      return ErrorType::kUnavailable;
    case WriteFailure::Kind::Fenced:
      return ErrorType::kFencing;
    case WriteFailure::Kind::TooLarge:
      return ErrorType::kMessageTooLarge;
  }
  // Reached only for a kind that no case above names; it is then reported as Unavailable.
  return ErrorType::kUnavailable;
}

PyResult<PyRef> exception_of(const WriteFailure& failure) {
  return new_error(error_type_of(failure.kind), failure.message);
}

// Builds one tuple per listing, in the vector's order: actor "a", key "k", not deleted becomes
// ("a", "k", False). No keys give an empty list. The tuple and the list take references of their
// own, so the local ones can go at the end of each round.
PyResult<PyRef> stored_list(const std::vector<KeyListing>& keys) {
  QUORL_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(0)));
  for (const KeyListing& listing : keys) {
    QUORL_ASSIGN_OR_RETURN(PyRef actor, new_text(listing.actor));
    QUORL_ASSIGN_OR_RETURN(PyRef key, new_text(listing.key));
    QUORL_ASSIGN_OR_RETURN(PyRef entry, checked(PyTuple_Pack(3, actor.get(), key.get(),
                                                             listing.deleted ? Py_True : Py_False)));
    QUORL_TRY(checked_status(PyList_Append(list.get(), entry.get())));
  }
  return list;
}

// Sets the pending exception on `future` unless it is done; dropped then.
PyStatus fail_unless_done(PyObject* future) {
  // Taken first, which also clears the error indicator: done() must not be called with an
  // exception pending. A caller must therefore have one raised when it comes here.
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  QUORL_ASSIGN_OR_RETURN(bool done, call_predicate(future, "done"));
  if (done) return {};
  return call_with(future, "set_exception", exception.get());
}

PyStatus on_spawned_done(SystemRecord& system, SpawnReport& report, PyObject* task) {
  // The task's reference is moved out and returned, so that if it is the last one, the task is
  // freed after `with` has returned and not while the set is being changed. A task no longer in
  // the set gives an empty reference, and the rest still runs.
  PyRef removed = system.side_tasks.with([&](TaskSet& tasks) {
    auto found = tasks.find(task);
    if (found == tasks.end()) return PyRef();
    PyRef held = std::move(found->second);
    tasks.erase(found);
    return held;
  });
  // A leave may have waited for this work last.
  QUORL_TRY(settle_drain(system));
  // Asked before exception() and result(), which both raise CancelledError on a cancelled task.
  QUORL_ASSIGN_OR_RETURN(bool cancelled, call_predicate(task, "cancelled"));
  if (cancelled) {
    // A plain cancellation is not reported; only one made while the system cuts its side work
    // reaches `report`, marked as cut and without a value.
    if (!system.side_work_cut()) return {};
    return report(SpawnOutcome{.raised = false, .value = PyRef(), .cut = true});
  }
  QUORL_ASSIGN_OR_RETURN(PyRef exception, checked(PyObject_CallMethod(task, "exception", nullptr)));
  // exception() answers None for a task that ended with a result, so anything else is what the
  // task raised.
  if (exception.get() != Py_None) return report(SpawnOutcome{true, std::move(exception)});
  QUORL_ASSIGN_OR_RETURN(PyRef result, checked(PyObject_CallMethod(task, "result", nullptr)));
  return report(SpawnOutcome{false, std::move(result)});
}

// Second stage of chain_update, run when the change ends. Cancellation is copied straight to the
// update; a result is handed to `write`, and the update then waits for the future of that write.
PyStatus on_change_done(PyObject* change_task, PyObject* update_future, StateWrite& write) {
  QUORL_ASSIGN_OR_RETURN(bool cancelled, call_predicate(change_task, "cancelled"));
  if (cancelled) return forward_future_outcome(change_task, update_future);
  QUORL_ASSIGN_OR_RETURN(bool done, call_predicate(update_future, "done"));
  if (done) {
    // Marks the change's exception retrieved, so asyncio does not log it.
    QUORL_TRY(checked(PyObject_CallMethod(change_task, "exception", nullptr)));
    return {};
  }
  // result() raises the change's own exception again, which leaves it pending for fail_unless_done
  // to pick up. A write that fails to start takes the same way.
  PyRef value = PyRef::steal(PyObject_CallMethod(change_task, "result", nullptr));
  if (!value) return fail_unless_done(update_future);
  PyResult<PyRef> written = write(value.get());
  if (!written.ok()) return fail_unless_done(update_future);
  // The update completes only when the write has ended, so its caller never sees success for a
  // state still being written. If the update is done by then, the outcome of the write is dropped.
  return add_done_callback_with(
      written.value().get(),
      [update = PyRef::borrow(update_future)](PyObject* args) -> PyStatus {
        return forward_future_outcome(PyTuple_GetItem(args, 0), update.get());
      });
}

}  // namespace

PyResult<PyRef> running_loop() { 
  QUORL_ASSIGN_OR_RETURN(PyRef get_running_loop, import_attribute("asyncio", "get_running_loop"));
  return checked(PyObject_CallNoArgs(get_running_loop.get()));
}

// The closure moves into a Python callback object that the future holds. asyncio calls it with the
// done future as sole argument, hence item 0 of `args` in the closures here, and does so through
// the loop even if the future was done before.
PyStatus add_done_callback_with(PyObject* future, LoopClosure closure) {
  QUORL_ASSIGN_OR_RETURN(PyRef callback, create_callback_object(std::move(closure)));
  return call_with(future, "add_done_callback", callback.get());
}

PyStatus forward_future_outcome(PyObject* source, PyObject* target) {
  QUORL_ASSIGN_OR_RETURN(bool done, call_predicate(target, "done"));
  if (done) return {};
  // Must come before result(), which would raise CancelledError and turn a cancellation into an
  // ordinary exception on the target.
  QUORL_ASSIGN_OR_RETURN(bool cancelled, call_predicate(source, "cancelled"));
  if (cancelled) return call_without(target, "cancel");
  PyRef result = PyRef::steal(PyObject_CallMethod(source, "result", nullptr));
  if (result) return call_with(target, "set_result", result.get());
  // result() has raised the source's exception; taking it clears the indicator before
  // set_exception is called.
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  return call_with(target, "set_exception", exception.get());
}

// Checks the future first, so that no Python value is built for an answer that would be dropped. A
// Completion without an error gives None.
PyStatus settle_future(TaskAnswer answer, PyObject* future) {
  QUORL_ASSIGN_OR_RETURN(bool done, call_predicate(future, "done"));
  if (done) return {};
  if (auto* completion = std::get_if<task_answer::Completion>(&answer)) {
    if (!completion->error) return call_with(future, "set_result", Py_None);
    QUORL_ASSIGN_OR_RETURN(PyRef exception, exception_of(*completion->error));
    return call_with(future, "set_exception", exception.get());
  }
  if (auto* stored = std::get_if<task_answer::StoredList>(&answer)) {
    QUORL_ASSIGN_OR_RETURN(PyRef list, stored_list(stored->keys));
    return call_with(future, "set_result", list.get());
  }
  // Placement is the one alternative left here. Another type added to TaskAnswer needs its own
  // branch above, or std::get throws.
  auto& placement = std::get<task_answer::Placement>(answer);
  QUORL_ASSIGN_OR_RETURN(PyRef value, make_placement(placement.owner, placement.nodes));
  return call_with(future, "set_result", value.get());
}

PyStatus spawn_coroutine(const std::shared_ptr<SystemRecord>& system, PyObject* awaitable,
                         SpawnReport report) {
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system->system_loop());
  QUORL_ASSIGN_OR_RETURN(PyRef ensure_future, import_attribute("asyncio", "ensure_future"));
  QUORL_ASSIGN_OR_RETURN(PyRef arguments, checked(PyTuple_Pack(1, awaitable)));
  QUORL_ASSIGN_OR_RETURN(PyRef keywords, checked(Py_BuildValue("{s:O}", "loop", loop.get())));
  QUORL_ASSIGN_OR_RETURN(PyRef task, checked(PyObject_Call(ensure_future.get(), arguments.get(),
                                                           keywords.get())));
  // asyncio itself keeps only weak references to tasks, so this entry keeps the task alive while
  // it runs. ensure_future returns a future unchanged, so the same one may be spawned twice; the
  // reference it replaces is then released after `with` has returned.
  PyRef replaced = system->side_tasks.with([&](TaskSet& tasks) {
    return std::exchange(tasks[task.get()], task.clone());
  });
  return add_done_callback_with(
      task.get(), [system, report = std::move(report)](PyObject* args) mutable -> PyStatus {
        return on_spawned_done(*system, report, PyTuple_GetItem(args, 0));
      });
}

// Registers one callback on each future. When the update is cancelled, its callback cancels the
// change, whose own callback then finds the update done and leaves it alone.
PyStatus chain_update(PyObject* change_task, PyObject* update_future, StateWrite write) {
  QUORL_TRY(add_done_callback_with(
      change_task, [update = PyRef::borrow(update_future),
                    write = std::move(write)](PyObject* args) mutable -> PyStatus {
        return on_change_done(PyTuple_GetItem(args, 0), update.get(), write);
      }));
  // Also runs when the update completes normally, where it does nothing. If the change has already
  // ended, cancel() on it has no effect, so a write under way is not stopped.
  return add_done_callback_with(
      update_future, [change = PyRef::borrow(change_task)](PyObject* args) -> PyStatus {
        QUORL_ASSIGN_OR_RETURN(bool cancelled, call_predicate(PyTuple_GetItem(args, 0), "cancelled"));
        if (!cancelled) return {};
        return call_without(change.get(), "cancel");
      });
}

}  // namespace quorl::py
