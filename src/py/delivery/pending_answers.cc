#include "py/delivery/pending_answers.h"

#include "py/binding/errors.h"
#include "py/bridge/loop_calls.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

PyStatus fail_entry(PendingAnswer& entry) {
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(entry.future.get()));
  if (done) return {};
  if (entry.timer) QUORL_TRY(cancel_handle(entry.timer.get()));
  std::string text = entry.asked ? fmt::format("the system stopped before {}/{} answered",
                                               entry.asked->actor, entry.asked->key)
                                 : "the system stopped before the answer arrived";
  QUORL_ASSIGN_OR_RETURN(PyRef error, new_error(ErrorType::kUnavailable, text));
  return set_future_exception(entry.future.get(), error.get());
}

}  // namespace

void fail_pending_asks(SystemRecord& system) {
  auto entries = system.pending_answers.with(
      [](PendingAnswers& pending) { return std::exchange(pending.entries, {}); });
  for (auto& [id, entry] : entries) {
    if (!fail_entry(entry).ok()) PyErr_Clear();
  }
  TaskSet tasks = system.side_tasks.with([](TaskSet& held) { return std::exchange(held, {}); });
  for (auto& [identity, task] : tasks) {
    if (!cancel_handle(task.get()).ok()) PyErr_Clear();
  }
}

std::vector<PyRef> snapshot_activations(SystemRecord& system) {
  return system.activations.with([](const ActivationTable& table) {
    std::vector<PyRef> activations;
    activations.reserve(table.size());
    for (const auto& [key, activation] : table) activations.push_back(activation.clone());
    return activations;
  });
}

}  // namespace quorl::py
