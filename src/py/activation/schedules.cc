/*
 * Keeps the timed messages of an activation: a list in its fields, one loop timer for each armed
 * entry, and the "@schedules" page that stores the list. A new schedule is listed first, then
 * written, and gets its timer only once the write is confirmed; a firing sends the message, moves
 * or removes the entry and writes the page again. A later activation rebuilds list and timers from
 * the page. Entries are found by id under the lock at each step, because a callback may come after
 * its schedule was cancelled or replaced. Timers are cancelled and Python is called outside the
 * lock.
 */
#include "py/activation/schedules.h"

#include <chrono>
#include <limits>

#include "py/activation/activation_end.h"
#include "py/activation/page_writes.h"
#include "py/binding/conversions.h"
#include "py/bridge/awaited.h"
#include "py/bridge/future_glue.h"
#include "py/bridge/loop_calls.h"
#include "py/delivery/answers.h"
#include "py/delivery/sending.h"
#include "py/schema/message_fault.h"
#include "py/schema/schema_object.h"
#include "py/schema/values/value_reader.h"
#include "py/system/options.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

constexpr int64_t kLatest = std::numeric_limits<int64_t>::max();
constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min();
constexpr uint64_t kLongest = std::numeric_limits<uint64_t>::max();
// 9999-12-31 23:59:59.999999 UTC, in microseconds since 1970.
constexpr int64_t kLastDatetime = 253402300799999999;

// The wall clock in whole microseconds since 1970, 0 for a clock before.
int64_t wall_clock_micros() {
  using namespace std::chrono;
  // Due times are stored in pages and read by later activations, so they need wall-clock time; the
  // loop's own clock has no meaning beyond its process.
  const int64_t now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return now < 0 ? 0 : now;
}

uint64_t micros_of(Duration duration) {
  const uint64_t below_second = duration.nanos / 1000;
  // Tests before multiplying, so the product cannot wrap: with no nanoseconds, 18446744073709 s
  // still fits and one second more gives `kLongest`.
  if (duration.seconds > (kLongest - below_second) / 1000000) return kLongest;
  return duration.seconds * 1000000 + below_second;
}

Duration duration_of_micros(uint64_t micros) {
  // For example, 1500000 becomes 1 s and 500000000 ns. The remainder is below 1000000, so the
  // nanoseconds stay under 10^9 and fit 32 bits.
  return Duration{micros / 1000000, static_cast<uint32_t>(micros % 1000000 * 1000)};
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  // A sum can only overflow when both sides have the same sign, so the sign of `b` alone tells
  // which end was passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kLatest : kEarliest;
  return sum;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t difference = 0;
  // Subtracting a negative number is what can overflow upwards, hence the test is the reverse of
  // the one for a sum.
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? kLatest : kEarliest;
  return difference;
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return (a < 0) != (b < 0) ? kEarliest : kLatest;
  return product;
}

// The pointer leads into the vector, so it holds only under the lock and until the list is next
// changed.
ListedSchedule* find_schedule(ActivationFields& fields, uint64_t id) {
  for (ListedSchedule& schedule : fields.schedules) {
    if (schedule.id == id) return &schedule;
  }
  return nullptr;
}

// Takes the schedule out of the list, the others keeping their order; its
// references are dropped by the caller, outside the lock.
std::optional<ListedSchedule> take_schedule(ActivationFields& fields, uint64_t id) {
  for (auto it = fields.schedules.begin(); it != fields.schedules.end(); ++it) {
    if (it->id != id) continue;
    std::optional<ListedSchedule> taken(std::move(*it));
    fields.schedules.erase(it);
    return taken;
  }
  return std::nullopt;
}

// Writes the page map last submitted with "@schedules" set to the list, or
// without it for an empty list.
PyResult<PyRef> update_schedules_page(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  // Copying the pages and encoding the list under one lock keeps them of the same moment. The
  // start is `latest_pages` and not `written_pages`, so a state write still in flight is carried
  // along rather than undone.
  PageMap pages = activation.fields.with([](ActivationFields& fields) {
    PageMap copy = fields.latest_pages;
    if (auto old = copy.find(kSchedulesPage); old != copy.end()) copy.erase(old);
    if (std::optional<Bytes> record = schedules_record(fields)) {
      copy.emplace(kSchedulesPage, std::move(*record));
    }
    return copy;
  });
  // Only the page set is given: the empty value and the false flags mean no new state to answer
  // with, no change of behaviour and no deletion.
  return save_pages(activation_object, StateChange{std::move(pages), PyRef(), false, false, false});
}

// A plain read that began to wait while the key had schedules gets its idle
// timer once the last one is gone.
PyStatus rearm_idle_if_unscheduled(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  const std::optional<uint64_t> waiting = activation.fields.with([](ActivationFields& fields) {
    std::optional<uint64_t> run_number;
    // One schedule left is enough to keep the key from idling out, and without a run there is no
    // read to put a timer on.
    if (!fields.schedules.empty() || !fields.run) return run_number;
    const RunBlock& run = *fields.run;
    if (run.waiter && !run.idle_deadline && !run.source_task) run_number = run.run_number;
    return run_number;
  });
  if (!waiting) return {};
  return arm_idle_timer(activation_object, *waiting);
}

// When the schedule goes off next; none once it is over or its activation
// ended.
std::optional<int64_t> due_of(ActivationRecord& activation, uint64_t id) {
  return activation.fields.with([&](ActivationFields& fields) {
    std::optional<int64_t> found;
    // The list may still hold entries after the finish, so the phase is asked first; this keeps a
    // late callback from arming a timer on an ended activation.
    if (fields.phase == Phase::kFinished) return found;
    if (ListedSchedule* schedule = find_schedule(fields, id)) found = schedule->stored.due;
    return found;
  });
}

PyStatus fire_schedule(PyObject* activation_object, uint64_t id);

PyStatus arm_schedule_timer(PyObject* activation_object, uint64_t id) {
  ActivationRecord& activation = activation_of(activation_object);
  const std::optional<int64_t> due = due_of(activation, id);
  if (!due) return {};
  const int64_t now = wall_clock_micros();
  // A time already past gives a delay of 0, so a restored schedule that came due while no
  // activation ran goes off on the next turn of the loop.
  const int64_t delay = *due > now ? saturating_sub(*due, now) : 0;
  const double seconds =
      static_cast<double>(delay / 1000000) + static_cast<double>(delay % 1000000) / 1e6;
  QUORL_ASSIGN_OR_RETURN(PyRef loop, activation.system->system_loop());
  QUORL_ASSIGN_OR_RETURN(PyRef timer,
                         call_later(loop.get(), seconds,
                                    [activation = PyRef::borrow(activation_object),
                                     id](PyObject*) -> PyStatus {
                                      return fire_schedule(activation.get(), id);
                                    }));
  // The timer the schedule held before, or the new one when the schedule
  // went meanwhile.
  PyRef replaced = activation.fields.with([&](ActivationFields& fields) {
    ListedSchedule* schedule = find_schedule(fields, id);
    // The schedule may have gone since `due_of` looked. The timer just made then has no owner and
    // is handed back for cancelling, or it would keep the activation referenced until it went off.
    if (schedule == nullptr) return timer.clone();
    return std::exchange(schedule->timer, timer.clone());
  });
  if (replaced) return cancel_handle(replaced.get());
  return {};
}

// The loop job of a schedule's timer: the key tells itself the message, a
// repeating schedule moves to its next due time on its fixed rate, and the
// pages are written again.
PyStatus fire_schedule(PyObject* activation_object, uint64_t id) {
  ActivationRecord& activation = activation_of(activation_object);
  const int64_t now = wall_clock_micros();
  struct Firing {
    Bytes message;
    bool repeats = false;
    PyRef timer;
    std::optional<ListedSchedule> over;
  };
  std::optional<Firing> firing = activation.fields.with([&](ActivationFields& fields) {
    std::optional<Firing> made;
    // In a phase that fires nothing, the entry stays listed with its due time unchanged, so the
    // stored page still has it for the next activation.
    if (!fires_schedules(fields.phase)) return made;
    ListedSchedule* schedule = find_schedule(fields, id);
    if (schedule == nullptr) return made;
    made.emplace();
    // This timer has gone off. Taking it out leaves the field empty, so that arming the next one
    // finds nothing to cancel.
    made->timer = std::move(schedule->timer);
    made->message = schedule->stored.message;
    const std::optional<uint64_t> every = schedule->stored.every;
    // The cast turns a value above the int64 range negative, so such a period, like one of 0,
    // makes the schedule fire once and end. It also keeps 0 away from the division below.
    if (every && static_cast<int64_t>(*every) > 0) {
      const int64_t period = static_cast<int64_t>(*every);
      const int64_t late = std::max<int64_t>(saturating_sub(now, schedule->stored.due), 0);
      // Steps to the first time on the old rate that lies after now, so missed times give one
      // message and not a burst. With due 100, period 10 and now 125, late is 25, steps are 2 + 1
      // = 3 and the next due is 130. A timer that comes early counts as late 0 and moves one
      // period.
      const int64_t steps = saturating_add(late / period, 1);
      schedule->stored.due = saturating_add(schedule->stored.due, saturating_mul(period, steps));
      made->repeats = true;
    } else {
      // The entry is moved out whole, so its references are dropped with `firing`, outside the
      // lock.
      made->over = take_schedule(fields, id);
    }
    return made;
  });
  if (!firing) return {};
  // The message is sent before the page is rewritten. Until that write lands the stored page lists
  // the old due time, so an activation restored from it tells the message again rather than losing
  // it. A failed send is reported and does not stop the schedule.
  if (!route_letter(activation.system, activation.actor, activation.key,
                    Letter{std::move(firing->message), {}}, std::nullopt)
           .ok()) {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    report_message_dropped(*activation.system, activation.actor, activation.key,
                           printable_text(exception.get()));
  }
  // `due` was moved on under the lock above, so this arms the next time. It does not wait for the
  // rewrite, which keeps a slow or failed write from holding up the rate.
  if (firing->repeats) QUORL_TRY(arm_schedule_timer(activation_object, id));
  QUORL_ASSIGN_OR_RETURN(PyRef written, update_schedules_page(activation_object));
  // A rewrite that fails after a firing is not reported; reading its
  // exception keeps asyncio from logging it.
  QUORL_TRY(add_done_callback_with(written.get(), [](PyObject* args) -> PyStatus {
    if (!future_exception(PyTuple_GetItem(args, 0)).ok()) PyErr_Clear();
    return {};
  }));
  if (!firing->repeats) return rearm_idle_if_unscheduled(activation_object);
  return {};
}

// Finishes `schedule_message` once its page write is done: the schedule gets its timer and the
// caller its handle, or the schedule is taken back and the caller gets the exception.
PyStatus on_schedule_written(PyObject* activation_object, PyObject* result, PyObject* schedule,
                             uint64_t id, PyObject* write) {
  ActivationRecord& activation = activation_of(activation_object);
  if (future_result(write).ok()) {
    // Arming only now means that no message goes off from a schedule whose write may yet fail. If
    // it was cancelled or replaced during the write, its id is no longer listed and no timer is
    // made.
    QUORL_TRY(arm_schedule_timer(activation_object, id));
    return resolve_unless_done(result, schedule);
  }
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  // Removal goes by id, so a newer schedule that has taken the same name meanwhile is left alone.
  std::optional<ListedSchedule> removed =
      activation.fields.with([&](ActivationFields& fields) { return take_schedule(fields, id); });
  removed.reset();
  QUORL_TRY(rearm_idle_if_unscheduled(activation_object));
  // The caller may have cancelled its wait, and asyncio raises when an exception is set on a
  // future that is already done.
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(result));
  if (done) return {};
  return set_future_exception(result, exception.get());
}

}  // namespace

PyResult<PyRef> schedule_message(PyObject* activation_object, PyObject* name, PyObject* delay,
                                 PyObject* interval, PyObject* message) {
  ActivationRecord& activation = activation_of(activation_object);
  if (!PyUnicode_Check(name)) {
    return raise_error(PyExc_TypeError, "name must be a str, not {}", type_name(name));
  }
  QUORL_ASSIGN_OR_RETURN(std::string name_text, str_text(name));
  QUORL_ASSIGN_OR_RETURN(Duration delay_duration, duration_option("delay", delay));
  std::optional<Duration> interval_duration;
  std::optional<uint64_t> every;
  if (interval != Py_None) {
    QUORL_ASSIGN_OR_RETURN(Duration period, duration_option("interval", interval));
    // A zero interval would put every next time at the same moment, so it is refused here, before
    // anything is listed.
    if (period == Duration{}) {
      QUORL_ASSIGN_OR_RETURN(std::string shown, str_text(interval));
      return raise_error(PyExc_ValueError, "interval is {}, which is not positive", shown);
    }
    interval_duration = period;
    every = micros_of(period);
  }
  std::shared_ptr<const ActorType> type =
      activation.fields.with([](ActivationFields& fields) { return fields.actor_type; });
  const CompiledSchema& schema = *compiled_schema_of(type->message_schema.get());
  // Encoding at the call raises a message that does not fit the schema to the caller, not at the
  // firing. Firings send these bytes, so a later change to the message object does not alter what
  // the key is told.
  QUORL_ASSIGN_OR_RETURN(Bytes written,
                         encode_message(type->name, schema, schema.ir.message_root, message));

  const int64_t now = wall_clock_micros();
  // The clamp comes before the cast: a count above the int64 range would turn negative and give a
  // due time in the past.
  const int64_t delay_micros = static_cast<int64_t>(std::min<uint64_t>(micros_of(delay_duration), kLatest));
  const int64_t due = saturating_add(now, delay_micros);
  // `due` shows the time as a datetime, which ends with the year 9999.
  if (due > kLastDatetime) {
    QUORL_ASSIGN_OR_RETURN(std::string shown, str_text(delay));
    return raise_error(PyExc_ValueError,
                       "delay is {}, which puts the message past 9999-12-31, the last day a "
                       "datetime holds",
                       shown);
  }
  // The second time is checked as well, because `due` shows it as soon as the first firing has
  // moved the schedule on.
  if (every && saturating_add(due, static_cast<int64_t>(std::min<uint64_t>(*every, kLatest))) >
                   kLastDatetime) {
    QUORL_ASSIGN_OR_RETURN(std::string shown, str_text(interval));
    return raise_error(PyExc_ValueError,
                       "interval is {}, which puts the message's second time past 9999-12-31, the "
                       "last day a datetime holds",
                       shown);
  }
  auto scheduled = activation.fields.with([&](ActivationFields& fields) {
    // Replacing the old schedule of that name and listing the new one happen under one lock, so no
    // other step sees two of one name, or none. The new id keeps handles and timers of the old
    // schedule from reaching the new one.
    const uint64_t made = fields.next_schedule_id++;
    std::optional<ListedSchedule> old;
    for (const ListedSchedule& listed : fields.schedules) {
      if (listed.stored.name == name_text) {
        old = take_schedule(fields, listed.id);
        // Leaving the loop at once is required, since the erase in `take_schedule` invalidates its
        // iterators.
        break;
      }
    }
    // The timer starts empty and is filled by `on_schedule_written`; every place that cancels a
    // schedule's timer therefore checks for one first.
    fields.schedules.push_back(ListedSchedule{ScheduleEntry{name_text, std::move(written), due, every},
                                              PyRef::borrow(message), made, PyRef()});
    return std::pair(made, std::move(old));
  });
  // Names of their own, not a structured binding: clang 14 lets no lambda
  // capture one.
  const uint64_t id = scheduled.first;
  std::optional<ListedSchedule>& replaced = scheduled.second;
  PyRef old_timer = replaced ? std::move(replaced->timer) : PyRef();
  replaced.reset();
  // A timer left running would find nothing under the old id, but would keep the activation
  // referenced until then.
  if (old_timer) QUORL_TRY(cancel_handle(old_timer.get()));
  QUORL_ASSIGN_OR_RETURN(PyRef schedule,
                         create_schedule_object(std::move(name_text), interval_duration,
                                                PyRef::borrow(activation_object),
                                                PyRef::borrow(message), id));
  PyResult<PyRef> page_write = update_schedules_page(activation_object);
  if (!page_write.ok()) {
    // A schedule whose page was never written is not kept, so that no
    // later write carries what this one refused.
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    std::optional<ListedSchedule> removed =
        activation.fields.with([&](ActivationFields& fields) { return take_schedule(fields, id); });
    removed.reset();
    PyErr_SetRaisedException(exception.release());
    return raised();
  }
  // A future apart from that of the page write, because the caller is to get the schedule handle,
  // and only after its timer is armed.
  QUORL_ASSIGN_OR_RETURN(PyRef result, activation.system->new_loop_future());
  QUORL_TRY(add_done_callback_with(
      page_write.value().get(),
      [activation = PyRef::borrow(activation_object), result = result.clone(),
       schedule = schedule.clone(), id](PyObject* args) -> PyStatus {
        return on_schedule_written(activation.get(), result.get(), schedule.get(), id,
                                   PyTuple_GetItem(args, 0));
      }));
  return create_awaited_object(std::move(result));
}

PyResult<PyRef> schedules_by_name(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  struct Listed {
    std::string name;
    std::optional<uint64_t> every;
    PyRef message;
    uint64_t id = 0;
  };
  // Names, periods and references are copied under the lock; the Python objects are made from the
  // copies afterwards, when the list may already have changed.
  std::vector<Listed> listed = activation.fields.with([](ActivationFields& fields) {
    std::vector<Listed> copies;
    copies.reserve(fields.schedules.size());
    for (const ListedSchedule& schedule : fields.schedules) {
      copies.push_back(
          Listed{schedule.stored.name, schedule.stored.every, schedule.message.clone(), schedule.id});
    }
    return copies;
  });
  QUORL_ASSIGN_OR_RETURN(PyRef by_name, checked(PyDict_New()));
  for (Listed& schedule : listed) {
    std::optional<Duration> interval;
    if (schedule.every) interval = duration_of_micros(*schedule.every);
    // The key is made before the next call moves the name away.
    QUORL_ASSIGN_OR_RETURN(PyRef key, new_text(schedule.name));
    // Each call makes new handles, but with the listed id, so cancelling through one ends the
    // schedule for the others too.
    QUORL_ASSIGN_OR_RETURN(PyRef object,
                           create_schedule_object(std::move(schedule.name), interval,
                                                  PyRef::borrow(activation_object),
                                                  std::move(schedule.message), schedule.id));
    if (PyDict_SetItem(by_name.get(), key.get(), object.get()) < 0) return raised();
  }
  return by_name;
}

PyResult<PyRef> schedule_due(PyObject* activation_object, uint64_t id) {
  const std::optional<int64_t> due = due_of(activation_of(activation_object), id);
  if (!due) return PyRef::borrow(Py_None);
  QUORL_ASSIGN_OR_RETURN(PyRef datetime, import_attribute("datetime", "datetime"));
  QUORL_ASSIGN_OR_RETURN(PyRef timezone, import_attribute("datetime", "timezone"));
  QUORL_ASSIGN_OR_RETURN(PyRef timedelta, import_attribute("datetime", "timedelta"));
  QUORL_ASSIGN_OR_RETURN(PyRef utc, checked(PyObject_GetAttrString(timezone.get(), "utc")));
  QUORL_ASSIGN_OR_RETURN(PyRef epoch, checked(PyObject_CallMethod(datetime.get(), "fromtimestamp",
                                                                  "iO", 0, utc.get())));
  // Whole microseconds are added to an aware UTC epoch, so the result is exact; going through a
  // float timestamp would round present-day times.
  QUORL_ASSIGN_OR_RETURN(PyRef after, checked(PyObject_CallFunction(timedelta.get(), "iiL", 0, 0,
                                                                    static_cast<long long>(*due))));
  return checked(PyNumber_Add(epoch.get(), after.get()));
}

PyResult<PyRef> cancel_schedule(PyObject* activation_object, uint64_t id) {
  ActivationRecord& activation = activation_of(activation_object);
  struct Cancelled {
    bool finished = false;
    std::optional<ListedSchedule> taken;
  };
  Cancelled cancelled = activation.fields.with([&](ActivationFields& fields) {
    if (fields.phase == Phase::kFinished) return Cancelled{true, std::nullopt};
    return Cancelled{false, take_schedule(fields, id)};
  });
  if (cancelled.finished) {
    return raise_error(PyExc_RuntimeError, "the activation of {}/{} is over, and its schedules with it",
                       activation.actor, activation.key);
  }
  // Cancelling twice, or after a single firing or a replacement, is no error: there is nothing to
  // write, so the caller gets a future already resolved with None.
  if (!cancelled.taken) {
    QUORL_ASSIGN_OR_RETURN(PyRef done, activation.system->new_loop_future());
    QUORL_TRY(set_future_result(done.get(), Py_None));
    return create_awaited_object(std::move(done));
  }
  // A schedule whose first write is still in flight has no timer yet. Its entry is gone by now, so
  // the confirmation of that write arms none.
  PyRef timer = std::move(cancelled.taken->timer);
  cancelled.taken.reset();
  if (timer) QUORL_TRY(cancel_handle(timer.get()));
  // The caller waits on this write itself, which is why the await ends only when the page without
  // the schedule is confirmed.
  QUORL_ASSIGN_OR_RETURN(PyRef written, update_schedules_page(activation_object));
  QUORL_TRY(rearm_idle_if_unscheduled(activation_object));
  return create_awaited_object(std::move(written));
}

// Reads the fields directly, so it has to be called from inside `fields.with`. The result is empty
// when there is nothing to store, which both callers take as writing no page.
std::optional<Bytes> schedules_record(ActivationFields& fields) {
  std::vector<ScheduleEntry> entries;
  entries.reserve(fields.schedules.size());
  for (const ListedSchedule& schedule : fields.schedules) entries.push_back(schedule.stored);
  return encode_schedules(entries);
}

// Puts the current list into a page set that the caller is building. An empty list leaves `pages`
// as it came and erases nothing, unlike `update_schedules_page`.
void add_schedules_page(ActivationRecord& activation, PageMap& pages) {
  std::optional<Bytes> record =
      activation.fields.with([](ActivationFields& fields) { return schedules_record(fields); });
  if (record) pages.insert_or_assign(std::string(kSchedulesPage), std::move(*record));
}

// Appends without looking for names already listed, so it belongs to the start of an activation,
// before anything is scheduled. Ids are not stored: each entry gets a new one here.
PyStatus restore_schedules(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  auto [record, type] = activation.fields.with([](ActivationFields& fields) {
    std::optional<Bytes> page;
    if (auto found = fields.written_pages.find(kSchedulesPage); found != fields.written_pages.end()) {
      page = found->second;
    }
    return std::pair(std::move(page), fields.actor_type);
  });
  if (!record || type->behavior) return {};
  MsgResult<std::vector<ScheduleEntry>> entries =
      decode_schedules(ByteView{record->data(), record->size()});
  if (!entries.ok()) {
    // A page that cannot be decoded is reported but does not fail the start: the key goes on
    // without its schedules.
    report_message_dropped(*activation.system, activation.actor, activation.key,
                           fmt::format("the schedules of the key do not read: {}", entries.error()));
    return {};
  }
  PyObject* schema = type->message_schema.get();
  const NodeIndex root = compiled_schema_of(schema)->ir.message_root;
  for (ScheduleEntry& entry : entries.value()) {
    // The stored bytes are decoded now because `schedules_by_name` hands out the message as an
    // object; the firing itself uses the bytes.
    PyResult<PyRef> message = raise_on_fault(decode_with_schema(
        schema, root, ByteView{entry.message.data(), entry.message.size()}, activation.system));
    if (!message.ok()) {
      PyRef exception = PyRef::steal(PyErr_GetRaisedException());
      report_message_dropped(
          *activation.system, activation.actor, activation.key,
          fmt::format("the schedule {} of the key does not read as a message of its type: {}",
                      entry.name, printable_text(exception.get())));
      // Only this entry is left out. It stays in the stored page until the next rewrite, which
      // encodes the list and so drops it for good.
      continue;
    }
    const uint64_t id = activation.fields.with([&](ActivationFields& fields) {
      const uint64_t made = fields.next_schedule_id++;
      fields.schedules.push_back(
          ListedSchedule{std::move(entry), std::move(message).value(), made, PyRef()});
      return made;
    });
    // No write has to be confirmed first, as the entry comes from a page already written.
    QUORL_TRY(arm_schedule_timer(activation_object, id));
  }
  return {};
}

// Only moves references and makes no loop call, so it can run under the lock, with `cancel_timers`
// following outside. The schedules stay in the list, without timers.
std::vector<PyRef> take_schedule_timers(std::vector<ListedSchedule>& schedules) {
  std::vector<PyRef> timers;
  for (ListedSchedule& schedule : schedules) {
    if (schedule.timer) timers.push_back(std::move(schedule.timer));
  }
  return timers;
}

PyStatus cancel_timers(std::vector<PyRef> timers) {
  for (PyRef& timer : timers) QUORL_TRY(cancel_handle(timer.get()));
  return {};
}

}  // namespace quorl::py
