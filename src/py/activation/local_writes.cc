#include "py/activation/local_writes.h"

#include "py/activation/taken.h"
#include "py/bridge/loop_calls.h"
#include "py/system/system_record.h"
#include "py/system/type_table.h"

namespace quorl::py {

PyStatus write_locally(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                       std::string_view key, PageWrite write, PyObject* future) {
  std::shared_ptr<const ActorType> type = resolve_actor_type(*system, actor);
  if (type && type->options.durable.stores()) {
    return raise_error(PyExc_NotImplementedError,
                       "{}/{} is of a durable type, whose state this build of quorl cannot keep "
                       "in a store yet",
                       actor, key);
  }
  switch (write.kind) {
    case PageWriteKind::kActivating: {
      std::optional<StartedState> started =
          system->durable_states.with([&](DurableStates& states) {
            return states.get_or_load(actor, key, LoadedState::nothing(), write.initial);
          });
      std::optional<TakenPages> content;
      if (started) content = TakenPages{std::move(started->state), 0};
      QUORL_ASSIGN_OR_RETURN(PyRef taken, create_taken_object(std::move(content)));
      return set_future_result(future, taken.get());
    }
    case PageWriteKind::kWriting:
      system->durable_states.with([&](DurableStates& states) {
        states.record(actor, key, std::move(write.pages), write.active, false);
      });
      break;
    case PageWriteKind::kDeleting:
      system->durable_states.with([&](DurableStates& states) { states.remove(actor, key); });
      break;
  }
  system->count_local_write();
  return set_future_result(future, Py_None);
}

}  // namespace quorl::py
