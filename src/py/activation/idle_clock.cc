/*
 * Serves the idle deadlines of a whole system from one loop timer. A new deadline goes into a heap
 * and arm makes sure that a timer is set for its time or earlier; when the timer fires, on_clock
 * takes out what is due, runs the handlers and arms for the earliest deadline left. The heap, the
 * timer and its time are shared state, changed only inside `with`, while handlers and loop calls
 * run outside it.
 */
#include "py/activation/idle_clock.h"

#include <algorithm>
#include <vector>

#include "py/activation/activation_end.h"
#include "py/bridge/loop_calls.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

// The heap's order: the earliest deadline first.
bool later(const IdleDeadline& a, const IdleDeadline& b) { return a.at > b.at; }

PyStatus arm(const std::shared_ptr<SystemRecord>& system, PyObject* loop, double at);

PyStatus on_clock(const std::shared_ptr<SystemRecord>& held) {
  SystemRecord& system = *held;
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system.system_loop());
  QUORL_ASSIGN_OR_RETURN(double now, loop_clock(loop.get()));
  struct Due {
    PyRef fired;
    std::vector<IdleDeadline> deadlines;
    std::optional<double> next;
  };
  // The fired timer is taken out in the same step as the due deadlines, so that arm sees no timer
  // and sets a new one. With now at 100 and deadlines at 95, 100 and 130, the first two are taken
  // and 130 is next. If a handler then schedules 110, its timer already covers 130.
  Due due = system.idle_deadlines.with([&](IdleDeadlines& clock) {
    Due taken{std::move(clock.timer), {}, std::nullopt};
    while (!clock.heap.empty() && clock.heap.front().at <= now) {
      std::pop_heap(clock.heap.begin(), clock.heap.end(), later);
      taken.deadlines.push_back(std::move(clock.heap.back()));
      clock.heap.pop_back();
    }
    if (!clock.heap.empty()) taken.next = clock.heap.front().at;
    return taken;
  });
  PyRef failure;
  for (IdleDeadline& deadline : due.deadlines) {
    if (!on_idle_deadline(deadline.activation.get(), deadline.run, now).ok() && !failure) {
      failure = PyRef::steal(PyErr_GetRaisedException());
    }
  }
  // Armed even after a handler failed, since the remaining deadlines would otherwise have no timer
  // to serve them.
  PyStatus armed = due.next ? arm(held, loop.get(), *due.next) : PyStatus();
  if (failure) {
    if (!armed.ok()) PyErr_Clear();
    PyErr_SetRaisedException(failure.release());
    return raised();
  }
  return armed;
}

// Arms the loop timer for `at` unless it is armed for that time or earlier.
PyStatus arm(const std::shared_ptr<SystemRecord>& system, PyObject* loop, double at) {
  const bool needed = system->idle_deadlines.with(
      [&](const IdleDeadlines& clock) { return !clock.timer || at < clock.timer_at; });
  if (!needed) return {};
  QUORL_ASSIGN_OR_RETURN(PyRef timer, call_at(loop, at, [system](PyObject*) -> PyStatus {
                           return on_clock(system);
                         }));
  // The earlier of two timers is kept, the other cancelled.
  PyRef dropped = system->idle_deadlines.with([&](IdleDeadlines& clock) {
    // Setting a timer happens outside `with`, so another one may have been stored since the check
    // above. If that one is as early or earlier, the new timer is the one to cancel.
    if (clock.timer && clock.timer_at <= at) return std::move(timer);
    clock.timer_at = at;
    return std::exchange(clock.timer, std::move(timer));
  });
  if (dropped) return cancel_handle(dropped.get());
  return {};
}

}  // namespace

PyStatus schedule_idle_deadline(const std::shared_ptr<SystemRecord>& system, PyObject* activation,
                                uint64_t run_number, double at) {
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system->system_loop());
  system->idle_deadlines.with([&](IdleDeadlines& clock) {
    // The heap holds its own reference to the activation until the deadline comes or the clock
    // stops; nothing here takes a single entry out early.
    clock.heap.push_back(IdleDeadline{at, PyRef::borrow(activation), run_number});
    std::push_heap(clock.heap.begin(), clock.heap.end(), later);
  });
  return arm(system, loop.get(), at);
}

void stop_idle_clock(SystemRecord& system) {
  IdleDeadlines taken =
      system.idle_deadlines.with([](IdleDeadlines& clock) { return std::exchange(clock, {}); });
  if (taken.timer && !cancel_handle(taken.timer.get()).ok()) PyErr_Clear();
}

}  // namespace quorl::py
