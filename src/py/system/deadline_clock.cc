#include "py/system/deadline_clock.h"

#include <optional>
#include <vector>

#include "py/bridge/loop_calls.h"

namespace quorl::py {
namespace {

PyStatus arm(const std::shared_ptr<SystemRecord>& system, PyObject* loop, double at);

PyStatus on_clock(const std::shared_ptr<SystemRecord>& system) {
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system->system_loop());
  // The clock the deadlines were filed by, read now: the loop fired its
  // timer by it.
  QUORL_ASSIGN_OR_RETURN(double now, system->loop_time_now());
  struct Due {
    PyRef fired;
    std::vector<DeadlineTable::Entry> jobs;
    std::optional<double> next;
  };
  Due due = system->deadlines.with([&](DeadlineTable& table) {
    Due taken{std::move(table.timer), {}, std::nullopt};
    while (!table.jobs.empty() && table.jobs.begin()->first.at <= now) {
      taken.jobs.push_back(std::move(table.jobs.extract(table.jobs.begin()).mapped()));
    }
    if (!table.jobs.empty()) taken.next = table.jobs.begin()->first.at;
    return taken;
  });
  PyRef failure;
  for (DeadlineTable::Entry& entry : due.jobs) {
    PyStatus ran = entry.plain != nullptr ? entry.plain(system, entry.number) : entry.job(now);
    if (!ran.ok() && !failure) failure = PyRef::steal(PyErr_GetRaisedException());
  }
  PyStatus armed = due.next ? arm(system, loop.get(), *due.next) : PyStatus();
  if (failure) {
    if (!armed.ok()) PyErr_Clear();
    PyErr_SetRaisedException(failure.release());
    return raised();
  }
  return armed;
}

// Arms the loop timer for `at`, unless it is armed for then or earlier.
PyStatus arm(const std::shared_ptr<SystemRecord>& system, PyObject* loop, double at) {
  const bool needed = system->deadlines.with(
      [&](const DeadlineTable& table) { return !table.timer || at < table.timer_at; });
  if (!needed) return {};
  QUORL_ASSIGN_OR_RETURN(PyRef timer, call_at(loop, at, [system](PyObject*) -> PyStatus {
                           return on_clock(system);
                         }));
  // Of two timers the earlier one is kept, the other cancelled.
  PyRef dropped = system->deadlines.with([&](DeadlineTable& table) {
    if (table.timer && table.timer_at <= at) return std::move(timer);
    table.timer_at = at;
    return std::exchange(table.timer, std::move(timer));
  });
  if (dropped) return cancel_handle(dropped.get());
  return {};
}

// Files `entry` at `at`, and arms the loop timer when it is due first: the
// table's lock is taken once when the timer is armed for then already, as
// it is for the asks that follow one another.
PyResult<ClockKey> file_deadline(const std::shared_ptr<SystemRecord>& system, double at,
                                 DeadlineTable::Entry entry) {
  bool needed = false;
  const ClockKey key = system->deadlines.with([&](DeadlineTable& table) {
    const ClockKey made{at, table.next_sequence++};
    // Deadlines mostly come in order: one after the last goes in without a
    // search, and in the node of the last one withdrawn.
    if (table.spare) {
      DeadlineTable::Jobs::node_type node = std::move(table.spare);
      node.key() = made;
      node.mapped() = std::move(entry);
      table.jobs.insert(table.jobs.end(), std::move(node));
    } else {
      table.jobs.emplace_hint(table.jobs.end(), made, std::move(entry));
    }
    needed = !table.timer || at < table.timer_at;
    return made;
  });
  if (!needed) return key;
  PyResult<PyRef> loop = system->system_loop();
  if (!loop.ok() || !arm(system, loop.value().get(), at).ok()) {
    withdraw_deadline(*system, key);
    return raised();
  }
  return key;
}

}  // namespace

PyResult<ClockKey> schedule_deadline(const std::shared_ptr<SystemRecord>& system, double at,
                                     ClockJob job) {
  return file_deadline(system, at, DeadlineTable::Entry{std::move(job), nullptr, 0});
}

PyResult<ClockKey> schedule_deadline(const std::shared_ptr<SystemRecord>& system, double at,
                                     PlainClockJob job, uint64_t number) {
  return file_deadline(system, at, DeadlineTable::Entry{ClockJob(), job, number});
}

void withdraw_deadline(SystemRecord& system, const ClockKey& key) {
  // The job is released after the lock: it may hold Python objects.
  DeadlineTable::Entry withdrawn = system.deadlines.with([&](DeadlineTable& table) {
    DeadlineTable::Entry taken;
    DeadlineTable::Jobs::node_type node = table.jobs.extract(key);
    if (!node) return taken;
    taken = std::move(node.mapped());
    table.spare = std::move(node);
    return taken;
  });
}

void stop_deadline_clock(SystemRecord& system) {
  DeadlineTable taken =
      system.deadlines.with([](DeadlineTable& table) { return std::exchange(table, {}); });
  if (taken.timer && !cancel_handle(taken.timer.get()).ok()) PyErr_Clear();
}

}  // namespace quorl::py
