/*
 * Carries out the page writes of activations on this node and answers each through a future.
 * write_locally sends types that store their state to write_durable and serves the others from
 * memory alone. An activation is answered with the pages to start from, and other writes with
 * None. Durable pages go into the cache first and then to the store, at once or after a delay;
 * only in Write mode does the future wait for the store's answer. Failures of the store reach the
 * waiting caller as Unavailable.
 */
#include "py/activation/local_writes.h"

#include <string>

#include "py/activation/taken.h"
#include "py/binding/errors.h"
#include "py/bridge/future_glue.h"
#include "py/bridge/loop_calls.h"
#include "py/store/durable_saves.h"
#include "py/system/system_record.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

// The pages an activation starts from, as a Taken: a state from the cache
// or the store, the initial pages of a key that has none, or nothing.
PyStatus answer_activation(SystemRecord& system, std::string_view actor, std::string_view key,
                           const LoadedState& loaded, const std::optional<PageMap>& initial,
                           PyObject* future) {
  std::optional<StartedState> started = system.durable_states.with(
      [&](DurableStates& states) { return states.get_or_load(actor, key, loaded, initial); });
  std::optional<TakenPages> content;
  // A key with neither loaded, cached nor initial pages gives no started state, and the Taken is
  // then made without content.
  if (started) content = TakenPages{std::move(started->state), 0, started->created};
  QUORL_ASSIGN_OR_RETURN(PyRef taken, create_taken_object(std::move(content)));
  return set_future_result(future, taken.get());
}

// Fails `future` with Unavailable `message`, unless it is done.
PyStatus fail_unavailable(PyObject* future, const std::string& message) {
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(future));
  if (done) return {};
  QUORL_ASSIGN_OR_RETURN(PyRef error, new_error(ErrorType::kUnavailable, message));
  return set_future_exception(future, error.get());
}

// What a store call answers to a write's future, and for whom.
struct WriteWaiter {
  // Owned copies, because the store answers later, when the views and the borrowed future of the
  // original call may be gone.
  std::shared_ptr<SystemRecord> system;
  std::string actor;
  std::string key;
  PyRef future;
};

PyStatus on_store_loaded(const WriteWaiter& waiter, const std::optional<PageMap>& initial,
                         const StoreResult& result) {
  // The future may have been cancelled while the store was working, and asyncio raises when a
  // finished future is given a result. Pages loaded for such a caller are not put in the cache
  // either.
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(waiter.future.get()));
  if (done) return {};
  if (!result.ok()) {
    std::string message = fmt::format("{}/{}: the store could not be read: {}", waiter.actor,
                                      waiter.key, result.error());
    report_write_failed(*waiter.system, waiter.actor, waiter.key, false, message);
    return fail_unavailable(waiter.future.get(), message);
  }
  return answer_activation(*waiter.system, waiter.actor, waiter.key, result.value(), initial,
                           waiter.future.get());
}

PyStatus on_store_saved(const WriteWaiter& waiter, const StoreResult& result) {
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(waiter.future.get()));
  if (done) return {};
  if (!result.ok()) {
    std::string message = fmt::format("{}/{}: the store did not keep the write: {}", waiter.actor,
                                      waiter.key, result.error());
    report_write_failed(*waiter.system, waiter.actor, waiter.key, true, message);
    return fail_unavailable(waiter.future.get(), message);
  }
  return set_future_result(waiter.future.get(), Py_None);
}

PyStatus save_now(WriteWaiter waiter, const StoreOp& save, double timeout) {
  // Copied out before the call, because the lambda takes `waiter` by move and the order in which
  // arguments are evaluated is not fixed; reading waiter.actor in the same call could find an
  // emptied string.
  std::shared_ptr<SystemRecord> system = waiter.system;
  const std::string actor = waiter.actor;
  const std::string key = waiter.key;
  return call_store_or_fail(
      system, actor, key, save, timeout,
      [waiter = std::move(waiter)](StoreResult result) { return on_store_saved(waiter, result); });
}

PyStatus write_durable(const std::shared_ptr<SystemRecord>& system, const ActorType& type,
                       std::string_view actor, std::string_view key, PageWrite write,
                       PyObject* future) {
  const double timeout = store_timeout_of(*system, type);
  const DurableMode& mode = type.options.durable;
  WriteWaiter waiter{system, std::string(actor), std::string(key), PyRef::borrow(future)};
  if (write.kind == PageWriteKind::kActivating) {
    // A cached key is answered without reading the store, whose pages may be older while a delayed
    // save is still waiting.
    const bool cached = system->durable_states.with(
        [&](DurableStates& states) { return states.contains(actor, key); });
    if (cached) {
      return answer_activation(*system, actor, key, LoadedState::nothing(), write.initial, future);
    }
    return call_store_or_fail(
        system, actor, key, StoreOp{StoreOp::Kind::kLoad, std::nullopt, {}}, timeout,
        [waiter = std::move(waiter), initial = std::move(write.initial)](StoreResult result) {
          return on_store_loaded(waiter, initial, result);
        });
  }

  const bool deleting = write.kind == PageWriteKind::kDeleting;
  // In Write mode every write is saved now. In the delayed mode only a write that leaves the key
  // active may wait; a deletion or a final write, with `active` false, may not.
  const bool saved_now = mode.kind == DurableMode::Kind::Write || deleting || !write.active;
  // The cache keeps the pages; a save made now needs its own copy.
  std::optional<PageMap> pages;
  // The copy has to come before record, which moves the pages away. For a deletion it stays empty,
  // and Write mode then sends a save without pages.
  if (saved_now && !deleting) pages = write.pages;
  // The stamp given to this write goes along with its save and with the later drop of a deletion,
  // so all of them speak of the same write. A deletion is recorded as not active, whatever the
  // write says.
  const Stamp stamp = system->durable_states.with([&](DurableStates& states) {
    return states.record(actor, key, std::move(write.pages), !deleting && write.active, deleting);
  });
  system->count_local_write();
  if (deleting) QUORL_TRY(arm_deletion_drop(system, actor, key, stamp, timeout));
  if (mode.kind == DurableMode::Kind::Write) {
    return save_now(std::move(waiter), StoreOp{StoreOp::Kind::kSave, std::move(pages), stamp},
                    timeout);
  }
  if (!saved_now) {
    // One delayed save covers every write until its delay runs out.
    const bool was_clean = system->durable_states.with(
        [&](DurableStates& states) { return states.mark_dirty(actor, key); });
    // Only the write that finds the key clean arms a save. With a delay of 5 and writes at 0, 2
    // and 4, the first arms it and the other two find the key already dirty.
    if (was_clean) QUORL_TRY(arm_delayed_save(system, actor, key, mode.delay, timeout));
  } else {
    // A final write or a deletion is saved now, in place of a save still
    // waiting for its delay.
    system->durable_states.with([&](DurableStates& states) { states.take_save(actor, key); });
    // Reading the pages is sound here: this branch means saved_now is true, so they were copied
    // unless the write is a deletion, which does not use them.
    const StoreOperation snapshot = deleting ? StoreOperation::save_deletion(stamp)
                                             : StoreOperation::save_state(std::move(*pages), stamp);
    QUORL_TRY(save_durable_snapshot(system, actor, key, snapshot, mode.delay, timeout));
  }
  // Outside Write mode the caller is answered without a look at the store's result.
  return set_future_result(future, Py_None);
}

}  // namespace

PyStatus write_locally(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                       std::string_view key, PageWrite write, PyObject* future) {
  std::shared_ptr<const ActorType> type = resolve_actor_type(*system, actor);
  // A name that resolves to no type is treated like a type that stores nothing, and its pages live
  // in memory only.
  if (type && type->options.durable.stores()) {
    return write_durable(system, *type, actor, key, std::move(write), future);
  }
  switch (write.kind) {
    case PageWriteKind::kActivating:
      // Returns at once, so an activation is not counted as a write; the durable path keeps to the
      // same rule.
      return answer_activation(*system, actor, key, LoadedState::nothing(), write.initial, future);
    case PageWriteKind::kWriting:
      system->durable_states.with([&](DurableStates& states) {
        states.record(actor, key, std::move(write.pages), write.active, false);
      });
      break;
    case PageWriteKind::kDeleting:
      // Without a store the entry can go immediately. A durable deletion is instead recorded under
      // a stamp, and its drop is armed separately.
      system->durable_states.with([&](DurableStates& states) { states.remove(actor, key); });
      break;
  }
  system->count_local_write();
  return set_future_result(future, Py_None);
}

}  // namespace quorl::py
