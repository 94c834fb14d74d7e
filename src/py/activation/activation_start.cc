/*
 * Brings an actor's key to life on this system and starts its body. start_activation registers one
 * activation object per actor and key and leaves the rest to the loop, where activate_key submits
 * the activating write. The answer goes to on_taken, which either ends the key, starts over or
 * takes the pages into the fields, and load_taken then restores schedules and state from them.
 * begin_key and start_run put a body to work, each run under its own number. Failures on the way
 * to loading end the key through end_unstarted, end_moved or abandon_activation, so that its
 * queued messages are settled too.
 */
#include "py/activation/activation_start.h"

#include <chrono>

#include "py/activation/activation.h"
#include "py/activation/activation_end.h"
#include "py/activation/collection_runner.h"
#include "py/activation/context.h"
#include "py/activation/message_inbox.h"
#include "py/activation/page_writes.h"
#include "py/activation/run_end.h"
#include "py/activation/schedules.h"
#include "py/activation/state_load.h"
#include "py/activation/taken.h"
#include "py/binding/conversions.h"
#include "py/bridge/future_glue.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/observer_events.h"
#include "py/schema/schema_object.h"
#include "py/schema/values/value_reader.h"
#include "py/schema/values/value_writer.h"
#include "py/system/system_record.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

double wall_clock_seconds() {
  using namespace std::chrono;
  const double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch gives a negative count, say -5.0, which becomes 0.0.
  return seconds < 0 ? 0.0 : seconds;
}

// Where the pages a key without state starts from come from: the Start's
// state, else the type's default, else there are none.
enum class PagesFrom : uint8_t { kNothing, kDefault, kStart };

// kNothing comes without pages and kStart always with them; write_late_state relies on the latter
// when it dereferences `pages`.
struct InitialPages {
  std::optional<PageMap> pages;
  PagesFrom from = PagesFrom::kNothing;
};

// Works on copies taken in one step on the fields. The Start's state stays in the fields until
// load_taken clears it, because end_moved needs it there to send it on when the key's write is
// fenced off.
PyResult<InitialPages> initial_pages(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  auto [state, type] = activation.fields.with([](ActivationFields& fields) {
    return std::pair(fields.initial_state, fields.actor_type);
  });
  if (state) {
    // The state is decoded and then encoded again by state_pages, so a Start's state gets the same
    // page layout as a default, and one that does not fit the schema fails before anything is
    // written.
    const CompiledSchema& schema = *compiled_schema_of(type->state_schema.get());
    QUORL_ASSIGN_OR_RETURN(PyRef value,
                           raise_on_fault(decode_with_schema(type->state_schema.get(),
                                                             schema.ir.value_root, *state,
                                                             activation.system)));
    QUORL_ASSIGN_OR_RETURN(PageMap pages, state_pages(activation, *type, value.get()));
    return InitialPages{std::move(pages), PagesFrom::kStart};
  }
  // Without a default the activating write carries no pages. If its answer holds none either,
  // on_taken ends the key as missing unless a Start has come meanwhile.
  if (!type->initial) return InitialPages{};
  if (type->behavior) return InitialPages{type->behavior->initial_pages(), PagesFrom::kDefault};
  QUORL_ASSIGN_OR_RETURN(PageMap pages, state_pages(activation, *type, type->initial.get()));
  return InitialPages{std::move(pages), PagesFrom::kDefault};
}

// A write of the key's start that failed: a key that moved to another owner
// before it was answered passes on its messages, which no body has read;
// any other failure reaches them.
PyStatus end_on_failed_write(PyObject* activation_object) {
  // The exception is taken off the interpreter first, since the calls below may run Python code,
  // which must not start with one pending. Its text becomes the reason for dropped tells, the
  // object itself the cause for asks.
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  QUORL_ASSIGN_OR_RETURN(bool moved, is_fencing(exception.get()));
  if (moved) return end_moved(activation_object);
  QUORL_ASSIGN_OR_RETURN(std::string reason, str_text(exception.get()));
  return end_unstarted(activation_object, outcome_unreached, reason, exception.get());
}

// Runs once the key's pages are settled. From here a Start's state is either in those pages or has
// lost to pages already kept, so it is cleared and end_moved can no longer send it out as a new
// Start. `loaded` also tells hand_over_activation that a key without a run may close at once
// instead of waiting for its start.
PyStatus load_taken(PyObject* activation_object) {
  activation_of(activation_object).fields.with([](ActivationFields& fields) {
    fields.loaded = true;
    fields.initial_state.reset();
  });
  if (!restore_schedules(activation_object).ok()) return abandon_activation(activation_object);
  if (!load_state_pages(activation_object).ok()) return abandon_activation(activation_object);
  return {};
}

// Declared ahead because on_taken may start over with it, while its own callback leads to
// on_taken.
PyStatus activate_key(PyObject* activation_object);

// A Start's state came after the activation write was submitted, and that
// write created the key from its type's default: the key has loaded no
// state of its own yet, so it starts from the Start's, as it would had the
// Start come first. The body begins once that state is written.
PyStatus write_late_state(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  PyResult<InitialPages> initial = initial_pages(activation_object);
  if (!initial.ok()) return abandon_activation(activation_object);
  // on_taken comes here only after it saw a Start's state in the fields, so initial_pages took its
  // first branch and `pages` is set.
  PageMap pages = std::move(*initial.value().pages);
  const uint64_t token =
      activation.fields.with([](ActivationFields& fields) { return fields.release_token; });
  // The latest pages change at submission, the written ones only in the callback once the write
  // succeeded. release_activation uses the written ones for its final write, so the two must not
  // be merged.
  activation.fields.with([&](ActivationFields& fields) { fields.latest_pages = pages; });
  PyResult<PyRef> written =
      submit_write(activation.system, activation.actor, activation.key,
                   PageWrite{PageWriteKind::kWriting, std::nullopt, pages, token, true});
  if (!written.ok()) return abandon_activation(activation_object);
  // The callback holds its own reference, which keeps the activation alive until the write is
  // answered.
  PyStatus armed = add_done_callback_with(
      written.value().get(), [activation = PyRef::borrow(activation_object),
                              pages = std::move(pages)](PyObject* args) mutable -> PyStatus {
        if (!future_result(PyTuple_GetItem(args, 0)).ok()) {
          return end_on_failed_write(activation.get());
        }
        activation_of(activation.get()).fields.with(
            [&](ActivationFields& fields) { fields.written_pages = std::move(pages); });
        return load_taken(activation.get());
      });
  if (!armed.ok()) return abandon_activation(activation_object);
  return {};
}

// `submitted` is what the activating write carried, which may differ from what the fields hold by
// now; comparing the two is how a late Start is noticed.
PyStatus on_taken(PyObject* activation_object, PagesFrom submitted, PyObject* write) {
  ActivationRecord& activation = activation_of(activation_object);
  PyResult<PyRef> result = future_result(write);
  if (!result.ok()) return end_on_failed_write(activation_object);
  PyResult<std::optional<TakenPages>> taken = take_taken(result.value().get());
  if (!taken.ok()) return abandon_activation(activation_object);
  // The state of a Start that reached the key after its write was submitted.
  const bool late_state = activation.fields.with([&](ActivationFields& fields) {
    // After a kStart write the state in the fields is the very one that was written, as load_taken
    // has not cleared it yet, so its presence alone proves nothing.
    return fields.initial_state && submitted != PagesFrom::kStart;
  });
  // The second round finds the state and submits it as kStart, so late_state is false when its
  // answer comes and the key starts over at most once.
  if (!taken.value()) {
    // Nothing was kept and nothing given: a Start that came since creates
    // the key.
    if (late_state) return activate_key(activation_object);
    return end_unstarted(activation_object, outcome_missing, "the key was not started");
  }
  TakenPages& content = *taken.value();
  // For example, a kDefault write that created the key, with a Start's state waiting, leads to
  // write_late_state. If the key had kept pages instead, `created` is false: those pages win and
  // load_taken drops the late state.
  const bool from_default = content.created && submitted == PagesFrom::kDefault;
  const bool takes_late_state = late_state && from_default;
  activation.fields.with([&](ActivationFields& fields) {
    // Copied first and moved second; the other order would leave the latest pages empty.
    fields.latest_pages = content.pages;
    fields.written_pages = std::move(content.pages);
    fields.release_token = content.token;
    // holds_nothing_given reads this at release and may have the key deleted. A key that takes a
    // late state must therefore not count as created at its default.
    fields.created_at_default = from_default && !takes_late_state;
  });
  if (takes_late_state) return write_late_state(activation_object);
  return load_taken(activation_object);
}

// A body written with `def` fails at its first call, or returns what is no
// coroutine, with an error that says nothing of the cause: the pending
// exception becomes the cause of one that does. Any other body's error
// stays as it is.
Failure<PyErrorSet> explain_plain_body(const ActorType& type) {
  PyRef failure = PyRef::steal(PyErr_GetRaisedException());
  PyResult<PyRef> check = import_attribute("inspect", "iscoroutinefunction");
  PyRef answer;
  if (check.ok()) {
    answer = PyRef::steal(
        PyObject_CallFunctionObjArgs(check.value().get(), type.body.get(), nullptr));
  }
  // 1 means a coroutine function, 0 a plain one, and -1 that the check itself failed. Only 0
  // replaces the error, so a failed check leaves the original as it was.
  const int coroutine = answer ? PyObject_IsTrue(answer.get()) : -1;
  PyErr_Clear();
  if (coroutine != 0) {
    PyErr_SetRaisedException(failure.release());
    return raised();
  }
  (void)raise_error(PyExc_TypeError,
                    "the body of {} is a plain function: define it with `async def` and read its "
                    "messages with `async for message in ctx.inbox`",
                    type.name);
  // The new error is taken back to attach the old one. PyException_SetCause and
  // PyException_SetContext each steal a reference, hence one clone and one release.
  PyRef explained = PyRef::steal(PyErr_GetRaisedException());
  PyException_SetCause(explained.get(), failure.clone().release());
  PyException_SetContext(explained.get(), failure.release());
  PyErr_SetRaisedException(explained.release());
  return raised();
}

// The write is submitted even when there are no initial pages, since its answer may bring pages
// kept for the key earlier.
PyStatus activate_key(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  PyResult<InitialPages> initial = initial_pages(activation_object);
  if (!initial.ok()) return abandon_activation(activation_object);
  // Remembered for the callback, because a Start's state can still reach the fields before the
  // answer does.
  const PagesFrom submitted = initial.value().from;
  PyResult<PyRef> written =
      submit_write(activation.system, activation.actor, activation.key,
                   PageWrite{PageWriteKind::kActivating, std::move(initial.value().pages), {}, 0,
                             true});
  if (!written.ok()) return abandon_activation(activation_object);
  PyStatus armed = add_done_callback_with(
      written.value().get(),
      [activation = PyRef::borrow(activation_object), submitted](PyObject* args) -> PyStatus {
        return on_taken(activation.get(), submitted, PyTuple_GetItem(args, 0));
      });
  if (!armed.ok()) return abandon_activation(activation_object);
  return {};
}

}  // namespace

// Gives the existing activation if there is one, and a null reference with no exception set when
// the actor has no type; callers must tell that apart from a failure.
PyResult<PyRef> start_activation(const std::shared_ptr<SystemRecord>& system,
                                 std::string_view actor, std::string_view key) {
  if (PyRef found = system->find_activation(actor, key)) return found;
  std::shared_ptr<const ActorType> type = resolve_actor_type(*system, actor);
  if (!type) return PyRef();
  // The loop is taken before the key is registered, so that a system that
  // has none never keeps a key nothing runs.
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system->system_loop());
  QUORL_ASSIGN_OR_RETURN(PyRef made, create_activation_object(std::string(actor), std::string(key),
                                                              system, wall_clock_seconds(), type));
  // Looks again while inserting: a key registered since the first lookup wins, and `made` is
  // dropped before it was tracked, reported or scheduled.
  PyRef registered = system->activations.with([&](ActivationTable& table) {
    auto [entry, inserted] = table.try_emplace(ActorKey{std::string(actor), std::string(key)});
    if (inserted) entry->second = made.clone();
    return entry->second.clone();
  });
  if (registered.get() != made.get()) return registered;
  if (std::optional<NodeHandle> handle = system->node_handle()) {
    // Both counts are read before the key is tracked, and the node gets the same comeback count
    // that the fields keep.
    const uint64_t routed = handle->routes_sent();
    const uint64_t comebacks = handle->turns()->comebacks();
    activation_of(made.get()).fields.with([&](ActivationFields& fields) {
      fields.routed_through = routed;
      fields.node_turns = handle->turns();
      fields.comebacks_at_start = comebacks;
    });
    handle->track_activation(actor, key, comebacks);
  }
  report_event(*system, observer_event::ActivationStarted{std::string(actor), std::string(key)});
  PyStatus scheduled =
      call_soon(loop.get(), [activation = made.clone()](PyObject*) -> PyStatus {
        return activate_key(activation.get());
      });
  if (!scheduled.ok()) {
    // The caller learns it too: nothing will run the key.
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    // abandon_activation takes the pending exception, so it gets one reference while the other is
    // kept to raise for the caller afterwards.
    PyErr_SetRaisedException(exception.clone().release());
    QUORL_TRY(abandon_activation(made.get()));
    PyErr_SetRaisedException(exception.release());
    return raised();
  }
  return made;
}

// Takes the old run out in the same step that reads the phase and the type, and retires it before
// anything new begins, also when the key is only going to end.
PyStatus begin_key(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  auto [old_run, phase, behavior] = activation.fields.with([](ActivationFields& fields) {
    fields.behavior_changed = false;
    return std::tuple(std::exchange(fields.run, std::nullopt), fields.phase,
                      fields.actor_type->behavior);
  });
  if (old_run) QUORL_TRY(retire_run(*activation.system, std::move(*old_run)));
  // A key released, handed over or stopped before it began runs nothing.
  if (reads_in(phase) == Reads::kNone) return end_without_run(activation_object, phase);
  if (behavior) return begin_collection(activation_object, *behavior);
  return start_run(activation_object);
}

// Replaces the run in one step on the fields, then calls the body outside it. A finished key is
// left alone, and that is no error.
PyStatus start_run(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  SystemRecord& system = *activation.system;
  const uint64_t hold = system.next_hold();
  struct Started {
    uint64_t run_number = 0;
    std::optional<RunBlock> old_run;
    std::shared_ptr<const ActorType> type;
  };
  std::optional<Started> started = activation.fields.with([&](ActivationFields& fields) {
    std::optional<Started> made;
    if (fields.phase == Phase::kFinished) return made;
    // Callbacks carry this number and look their run up by it. After a restart from run 1 to run
    // 2, a deadline set for run 1 finds no run and does nothing.
    const uint64_t number = ++fields.run_counter;
    std::optional<RunBlock> old_run = std::exchange(fields.run, RunBlock{});
    fields.run->run_number = number;
    fields.run->hold = hold;
    // The failure count carries over only from a run still in place, so 2 stays 2. Through
    // begin_key, which has already removed the old run, it starts at 0.
    fields.run->failures = old_run ? old_run->failures : 0;
    made = Started{number, std::move(old_run), fields.actor_type};
    return made;
  });
  if (!started) return {};
  if (started->old_run) QUORL_TRY(retire_run(system, std::move(*started->old_run)));
  const uint64_t run_number = started->run_number;
  QUORL_ASSIGN_OR_RETURN(PyRef context, create_context_object(PyRef::borrow(activation_object),
                                                              activation.system, run_number));
  // The offset flag lets the callee overwrite the slot before the arguments for the duration of
  // the call, so the array has a spare first entry and the count stays 1.
  PyObject* args[] = {nullptr, context.get()};
  PyRef coroutine = PyRef::steal(PyObject_Vectorcall(
      started->type->body.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!coroutine) return explain_plain_body(*started->type);
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system.system_loop());
  PyResult<PyRef> task = create_task(loop.get(), coroutine.get());
  if (!task.ok()) {
    // A coroutine that will never run is closed, so that it is not
    // reported as never awaited.
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    // What a plain function returned may have no `close`. That error is cleared and the first one
    // put back, as explain_plain_body works on the pending exception.
    PyRef closed = PyRef::steal(PyObject_CallMethod(coroutine.get(), "close", nullptr));
    PyErr_Clear();
    PyErr_SetRaisedException(exception.release());
    return explain_plain_body(*started->type);
  }
  QUORL_TRY(add_done_callback_with(
      task.value().get(), [activation = PyRef::borrow(activation_object),
                           run_number](PyObject* args) -> PyStatus {
        return on_run_done(activation.get(), run_number, PyTuple_GetItem(args, 0));
      }));
  // The task is recorded only if its run is still the key's current one. Reader and body start out
  // as the same task.
  const bool current = activation.fields.with([&](ActivationFields& fields) {
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr) return false;
    run->body_task = task.value().clone();
    run->reader_task = task.value().clone();
    return true;
  });
  if (current) system.task_table.remember_task(task.value().get(), activation_object, run_number);
  return {};
}

PyResult<PageMap> state_pages(ActivationRecord& activation, const ActorType& type,
                              PyObject* value) {
  const CompiledSchema& schema = *compiled_schema_of(type.state_schema.get());
  QUORL_ASSIGN_OR_RETURN(Pages encoded, raise_on_fault(encode_state_pages(schema, value)));
  PageMap pages;
  for (auto& [name, bytes] : encoded) pages.emplace(name, std::move(bytes));
  // A page names the type only when it differs from the actor: actor "cart" with type "cart" gets
  // none, with type "checkout" one that holds the bytes of "checkout".
  if (type.name != activation.actor) {
    pages.emplace(kBehaviorPage, Bytes(type.name.begin(), type.name.end()));
  }
  add_schedules_page(activation, pages);
  return pages;
}

}  // namespace quorl::py
