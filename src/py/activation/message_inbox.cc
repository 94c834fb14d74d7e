#include "py/activation/message_inbox.h"

#include "py/activation/activation.h"
#include "py/activation/activation_end.h"
#include "py/activation/collection_runner.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/bridge/future_glue.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/ready.h"
#include "py/bridge/waiter.h"
#include "py/delivery/answers.h"
#include "py/delivery/letters.h"
#include "py/schema/schema_object.h"
#include "py/schema/values/value_reader.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

struct InboxRecord {
  PyRef activation;
  uint64_t run_number = 0;
  PyRef source;  // the merged asynchronous iterator, or empty
  PyRef ready;   // the Ready the last read gave, refilled by the next one
  // The Waiters of the reads that wait, used again.
  WaiterPool waiters;
};

Failure<PyErrorSet> stop_reading() {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  return raised();
}

// The message read with the message schema of the type the key runs as.
PyResult<PyRef> decode_message(ActivationRecord& activation, Letter& letter) {
  std::shared_ptr<const ActorType> type =
      activation.fields.with([](ActivationFields& fields) { return fields.actor_type; });
  PyObject* schema = type->message_schema.get();
  return read_letter(letter, schema, compiled_schema_of(schema)->ir.message_root,
                     activation.system);
}

// A read that has its message: the message becomes the run's current one,
// and the read gives it at once.
PyResult<PyRef> hand_over(InboxRecord& inbox, ActivationRecord& activation, uint64_t run_number,
                          QueuedLetter letter) {
  PyResult<PyRef> decoded = decode_message(activation, letter.message);
  activation.fields.with([&](ActivationFields& fields) {
    if (RunBlock* run = fields.run_if(run_number)) run->current_message = std::move(letter);
  });
  QUORL_ASSIGN_OR_RETURN(PyRef message, std::move(decoded));
  return refill_ready_object(inbox.ready, std::move(message));
}

// The next message when it is a value handed over for the message schema
// of the type the key runs as and no sender waits for room: taken in one
// step, it becomes the run's current message, less its value. Empty when
// the read goes the usual way.
PyResult<PyRef> take_handed(ActivationRecord& activation, uint64_t run_number) {
  return activation.fields.with([&](ActivationFields& fields) {
    PyRef value;
    const QueuedLetter* next = fields.mailbox.front();
    RunBlock* run = fields.run_if(run_number);
    if (next == nullptr || run == nullptr || run->current_message ||
        fields.mailbox.waiter_count() != 0 || fields.reads_held()) {
      return value;
    }
    const Letter& letter = next->message;
    PyObject* schema = fields.actor_type->message_schema.get();
    if (!letter.value || letter.value_schema.get() != schema ||
        letter.value_row != compiled_schema_of(schema)->ir.message_root) {
      return value;
    }
    // The message's reference moves to the read: the run keeps its reply
    // target and chain, never its value.
    run->current_message = std::move(fields.mailbox.pop().entry->queued);
    return std::move(run->current_message->message.value);
  });
}

// A run has one read waiting at a time: a second one is refused while the
// first waits, and replaces it once the first's reader gave up.
PyStatus check_one_reader(ActivationRecord& activation, uint64_t run_number) {
  PyRef waiter = activation.fields.with([&](ActivationFields& fields) {
    RunBlock* run = fields.run_if(run_number);
    return run ? run->waiter.clone() : PyRef();
  });
  if (!waiter) return {};
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(waiter.get()));
  if (done) return {};
  return raise_error(PyExc_RuntimeError, "another read of the inbox of {}/{} waits already",
                     activation.actor, activation.key);
}

PyStatus on_source_item(PyObject* activation_object, uint64_t run_number, PyObject* task) {
  ActivationRecord& activation = activation_of(activation_object);
  // Only the run's own source task delivers: one whose item a read took
  // already, or of an older run, does nothing.
  PyRef waiter = activation.fields.with([&](ActivationFields& fields) {
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr || run->source_task.get() != task) return PyRef();
    if (!run->waiter) run->source_ready = fields.mailbox.accepted_count();
    return std::move(run->waiter);
  });
  if (!waiter) return {};
  QUORL_ASSIGN_OR_RETURN(bool done, future_done(waiter.get()));
  PyRef source_task = activation.fields.with([&](ActivationFields& fields) {
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr || run->source_task.get() != task) return PyRef();
    // The reader gave up waiting: the item stays ready for the next read.
    if (done) {
      run->source_ready = fields.mailbox.accepted_count();
      return PyRef();
    }
    return std::move(run->source_task);
  });
  if (!source_task) return {};
  PyResult<PyRef> item = future_result(task);
  if (item.ok()) return set_future_result(waiter.get(), item.value().get());
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  return set_future_exception(waiter.get(), exception.get());
}

PyResult<PyRef> merged_read(PyObject* activation_object, uint64_t run_number, PyObject* source) {
  ActivationRecord& activation = activation_of(activation_object);
  SystemRecord& system = *activation.system;
  PyRef pending = activation.fields.with([&](ActivationFields& fields) {
    RunBlock* run = fields.run_if(run_number);
    return run ? run->source_task.clone() : PyRef();
  });
  if (pending) {
    QUORL_ASSIGN_OR_RETURN(bool done, future_done(pending.get()));
    if (done) {
      PyRef taken = activation.fields.with([&](ActivationFields& fields) {
        RunBlock* run = fields.run_if(run_number);
        if (run == nullptr) return PyRef();
        run->source_ready.reset();
        return std::move(run->source_task);
      });
      return resolved_future_of(system, pending.get());
    }
  } else {
    QUORL_ASSIGN_OR_RETURN(PyRef next, checked(PyObject_CallMethod(source, "__anext__", nullptr)));
    QUORL_ASSIGN_OR_RETURN(PyRef loop, system.system_loop());
    QUORL_ASSIGN_OR_RETURN(PyRef ensure_future, import_attribute("asyncio", "ensure_future"));
    QUORL_ASSIGN_OR_RETURN(PyRef arguments, checked(PyTuple_Pack(1, next.get())));
    QUORL_ASSIGN_OR_RETURN(PyRef keywords, checked(Py_BuildValue("{s:O}", "loop", loop.get())));
    QUORL_ASSIGN_OR_RETURN(PyRef task, checked(PyObject_Call(ensure_future.get(), arguments.get(),
                                                             keywords.get())));
    QUORL_TRY(add_done_callback_with(
        task.get(), [activation = PyRef::borrow(activation_object), run_number](PyObject* args) {
          return on_source_item(activation.get(), run_number, PyTuple_GetItem(args, 0));
        }));
    PyRef replaced = activation.fields.with([&](ActivationFields& fields) {
      RunBlock* run = fields.run_if(run_number);
      return run ? std::exchange(run->source_task, task.clone()) : PyRef();
    });
  }
  QUORL_ASSIGN_OR_RETURN(PyRef future, system.new_loop_future());
  PyRef replaced = activation.fields.with([&](ActivationFields& fields) {
    RunBlock* run = fields.run_if(run_number);
    return run ? std::exchange(run->waiter, future.clone()) : PyRef();
  });
  return future;
}

// What a read that goes the common way does in one step under the lock:
// the read begins (as below), and takes the next message, or finds none
// and is to wait. The common way: the run reads alone from its own task,
// with no merged source, no sender waiting for room, no read waiting
// already, while the key reads every message (phase.h) and does not change
// its behaviour. Anything else goes the general way, untouched.
struct QuickRead {
  enum class Kind { kGeneral, kHanded, kLetter, kWait } kind = Kind::kGeneral;
  std::optional<QueuedLetter> dropped;  // the message the body handled before
  PyRef handed;                         // kHanded: the message
  std::optional<QueuedLetter> letter;   // kLetter: the message, to be read
  bool scheduled = false;               // kWait: the key has schedules
  double idle_after = 0;                // kWait: seconds
};

QuickRead begin_quick_read(ActivationRecord& activation, const InboxRecord& inbox,
                           uint64_t run_number, PyObject* task, uint64_t hold) {
  return activation.fields.with([&](ActivationFields& fields) {
    QuickRead made;
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr || inbox.source || task == nullptr || task != run->reader_task.get() ||
        reads_in(fields.phase) != Reads::kAll || fields.behavior_changed || run->waiter ||
        fields.mailbox.waiter_count() != 0 || fields.reads_held()) {
      return made;
    }
    run->answered = false;
    run->cancelled = false;
    run->read = true;
    run->hold = hold;
    if (run->current_message) {
      made.dropped = std::exchange(run->current_message, std::nullopt);
      run->failures = 0;
    }
    const QueuedLetter* next = fields.mailbox.front();
    if (next == nullptr) {
      made.kind = QuickRead::Kind::kWait;
      made.scheduled = !fields.schedules.empty();
      made.idle_after = fields.actor_type->options.idle_after
                            .value_or(activation.system->options().idle_after)
                            .as_seconds();
      return made;
    }
    PyObject* schema = fields.actor_type->message_schema.get();
    const Letter& letter = next->message;
    if (letter.value && letter.value_schema.get() == schema &&
        letter.value_row == compiled_schema_of(schema)->ir.message_root) {
      // The message's reference moves to the read: the run keeps its reply
      // target and chain, never its value.
      made.kind = QuickRead::Kind::kHanded;
      run->current_message = std::move(fields.mailbox.pop().entry->queued);
      made.handed = std::move(run->current_message->message.value);
      return made;
    }
    made.kind = QuickRead::Kind::kLetter;
    made.letter = std::move(fields.mailbox.pop().entry->queued);
    return made;
  });
}

// A quick read that found no message waits: on a waiter of the inbox's
// own, with its idle deadline set, as the general way below does.
PyResult<PyRef> wait_quickly(InboxRecord& inbox, ActivationRecord& activation,
                             PyObject* activation_object, uint64_t run_number,
                             const QuickRead& quick) {
  SystemRecord& system = *activation.system;
  inbox.ready.reset();
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system.system_loop());
  QUORL_ASSIGN_OR_RETURN(PyRef waiter, inbox.waiters.take(loop.get()));
  double now = 0;
  if (!quick.scheduled) {
    QUORL_ASSIGN_OR_RETURN(now, system.loop_time());
  }
  std::optional<double> deadline;
  PyRef replaced = activation.fields.with([&](ActivationFields& fields) {
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr) return PyRef();
    PyRef old = std::exchange(run->waiter, waiter.clone());
    run->idle_deadline.reset();
    // A key with schedules does not end for idleness: the last schedule to
    // go arms the timer of a read that still waits.
    if (!quick.scheduled && fields.schedules.empty()) {
      run->idle_deadline = now + quick.idle_after;
      if (!std::exchange(run->idle_scheduled, true)) deadline = run->idle_deadline;
    }
    return old;
  });
  if (deadline) QUORL_TRY(schedule_idle_deadline(activation_object, run_number, *deadline));
  return waiter;
}

PyResult<PyRef> inbox_anext(PyObject* self) {
  InboxRecord& inbox = record_of<InboxRecord>(self);
  PyObject* activation_object = inbox.activation.get();
  ActivationRecord& activation = activation_of(activation_object);
  SystemRecord& system = *activation.system;
  const uint64_t run_number = inbox.run_number;
  PyRef task = system.task_table.current_task_of();
  const uint64_t hold = system.next_hold();

  QuickRead quick = begin_quick_read(activation, inbox, run_number, task.get(), hold);
  switch (quick.kind) {
    case QuickRead::Kind::kHanded:
      return refill_ready_object(inbox.ready, std::move(quick.handed));
    case QuickRead::Kind::kLetter:
      return hand_over(inbox, activation, run_number, std::move(*quick.letter));
    case QuickRead::Kind::kWait:
      return wait_quickly(inbox, activation, activation_object, run_number, quick);
    case QuickRead::Kind::kGeneral:
      break;
  }

  struct Begun {
    std::optional<QueuedLetter> dropped;  // the message the body handled before
    PyRef old_reader;
    bool reader_changed = false;
    PyRef body_task;
    bool behavior_changed = false;
  };
  std::optional<Begun> begun = activation.fields.with([&](ActivationFields& fields) {
    std::optional<Begun> made;
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr) return made;
    made.emplace();
    run->answered = false;
    run->cancelled = false;
    run->read = true;
    run->hold = hold;
    if (run->current_message) {
      made->dropped = std::exchange(run->current_message, std::nullopt);
      run->failures = 0;
    }
    if (task && task.get() != run->reader_task.get()) {
      made->old_reader = std::exchange(run->reader_task, task.clone());
      made->reader_changed = true;
    }
    made->body_task = run->body_task.clone();
    made->behavior_changed = fields.behavior_changed;
    return made;
  });
  if (!begun) return stop_reading();
  if (begun->reader_changed) {
    if (begun->old_reader) system.task_table.forget_task(begun->old_reader.get());
    system.task_table.remember_task(task.get(), activation_object, run_number);
  }
  if (begun->behavior_changed) {
    // The body ends at this read; the key begins again as it now runs.
    if (begun->body_task) QUORL_TRY(cancel_handle(begun->body_task.get()));
    return system.new_loop_future();
  }

  // A closing key hands out what is queued, then ends its reads; a
  // released one ends them at once, its messages going to the next
  // activation, and so does one handed over, its messages going to the
  // member that takes it, and one whose body was stopped. One whose process
  // was stopped waits, its queue untouched, until its node has come back.
  enum class Gate { kOpen, kDrain, kEnd, kHeld };
  PyRef ready_source;
  const Gate gate = activation.fields.with([&](ActivationFields& fields) {
    const Reads reads = reads_in(fields.phase);
    if (reads == Reads::kNone) return Gate::kEnd;
    if (fields.reads_held()) return Gate::kHeld;
    if (reads == Reads::kQueued) return fields.mailbox.size() == 0 ? Gate::kEnd : Gate::kDrain;
    RunBlock* run = fields.run_if(run_number);
    if (inbox.source && run != nullptr && run->source_ready) {
      std::optional<uint64_t> first = fields.mailbox.first_sequence();
      if (!first || *first >= *run->source_ready) {
        run->source_ready.reset();
        ready_source = std::move(run->source_task);
      }
    }
    return Gate::kOpen;
  });
  if (gate == Gate::kEnd) return stop_reading();
  if (gate != Gate::kHeld) {
    if (!ready_source) {
      QUORL_ASSIGN_OR_RETURN(PyRef handed, take_handed(activation, run_number));
      if (handed) return refill_ready_object(inbox.ready, std::move(handed));
    }
    if (ready_source) return resolved_future_of(system, ready_source.get());

    QUORL_ASSIGN_OR_RETURN(std::optional<QueuedLetter> letter, pop_mailbox(activation));
    if (letter) return hand_over(inbox, activation, run_number, std::move(*letter));
    if (gate == Gate::kDrain) return stop_reading();
  }
  QUORL_TRY(check_one_reader(activation, run_number));
  if (inbox.source) return merged_read(activation_object, run_number, inbox.source.get());

  // A key that waits for messages keeps no Ready.
  inbox.ready.reset();
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system.system_loop());
  QUORL_ASSIGN_OR_RETURN(PyRef future, inbox.waiters.take(loop.get()));
  struct Waiting {
    PyRef old_waiter;
    bool scheduled = false;
  };
  std::optional<Waiting> waiting = activation.fields.with([&](ActivationFields& fields) {
    std::optional<Waiting> made;
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr) return made;
    made = Waiting{std::exchange(run->waiter, future.clone()), !fields.schedules.empty()};
    run->idle_deadline.reset();
    return made;
  });
  // A key with schedules does not end for idleness: the last schedule to
  // go arms the timer of a read that still waits.
  if (waiting && !waiting->scheduled) QUORL_TRY(arm_idle_timer(activation_object, run_number));
  return future;
}

PyResult<PyRef> inbox_aiter(PyObject* self) { return PyRef::borrow(self); }

int inbox_traverse(PyObject* self, visitproc visit, void* arg) {
  InboxRecord& inbox = record_of<InboxRecord>(self);
  if (int status = inbox.waiters.visit(visit, arg)) return status;
  return visit_all(self, visit, arg,
                   {inbox.activation.get(), inbox.source.get(), inbox.ready.get()});
}

PyStatus inbox_clear(PyObject* self) {
  InboxRecord& inbox = record_of<InboxRecord>(self);
  PyRef activation = std::move(inbox.activation);
  PyRef source = std::move(inbox.source);
  PyRef ready = std::move(inbox.ready);
  inbox.waiters.clear();
  return {};
}

PyType_Slot inbox_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "The messages of an activation, on their own or merged with a source the body "
         "brought.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<InboxRecord>>)},
    {Py_tp_traverse, slot(&inbox_traverse)},
    {Py_tp_clear, slot(entry<&inbox_clear>)},
    {Py_am_aiter, slot(entry<&inbox_aiter>)},
    {Py_am_anext, slot(entry<&inbox_anext>)},
    {0, nullptr},
};

PyType_Spec inbox_spec = {
    "quorl._quorl.Inbox", sizeof(NativeObject<InboxRecord>), 0, kFinalClass | Py_TPFLAGS_HAVE_GC,
    inbox_slots,
};

TypeCell inbox_type(inbox_spec);

}  // namespace

PyResult<PyRef> create_inbox_object(PyRef activation, uint64_t run_number, PyRef source) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, inbox_type.get());
  return allocate(type, InboxRecord{std::move(activation), run_number, std::move(source), PyRef(),
                                    WaiterPool(4)});
}

namespace {

// What feeding a read that waits does in one step under the lock, the
// common way: the read waits on a waiter nobody gave up, no sender waits
// for room, the key reads every message, and the next message is a value
// handed over for the message schema of the type the key runs as. The
// read's waiter and the message are taken, and the message becomes the
// run's current one, less its value. `general` when the read goes the
// general way; neither when there is nothing to feed.
struct QuickFeed {
  PyRef waiter;
  PyRef message;
  bool general = false;
};

QuickFeed feed_quickly(ActivationRecord& activation, uint64_t run_number) {
  return activation.fields.with([&](ActivationFields& fields) {
    QuickFeed fed;
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr || !run->waiter) return fed;
    PyObject* schema = fields.actor_type->message_schema.get();
    // A read held until the node comes back finds the mailbox empty.
    const QueuedLetter* next = fields.reads_held() ? nullptr : fields.mailbox.front();
    const bool all = reads_in(fields.phase) == Reads::kAll;
    if (!is_waiter(run->waiter.get()) || waiter_done(run->waiter.get()) || !all ||
        fields.mailbox.waiter_count() != 0 || next == nullptr || !next->message.value ||
        next->message.value_schema.get() != schema ||
        next->message.value_row != compiled_schema_of(schema)->ir.message_root) {
      // An empty mailbox leaves the read waiting, as the general way does.
      fed.general =
          next != nullptr || !all || !is_waiter(run->waiter.get()) || waiter_done(run->waiter.get());
      return fed;
    }
    fed.waiter = std::move(run->waiter);
    run->idle_deadline.reset();
    run->current_message = std::move(fields.mailbox.pop().entry->queued);
    fed.message = std::move(run->current_message->message.value);
    return fed;
  });
}

}  // namespace

PyStatus feed_inbox(PyObject* activation_object) {
  ActivationRecord& activation = activation_of(activation_object);
  struct Waiting {
    uint64_t run_number = 0;
    std::optional<double> deadline;
  };
  // Without a waiting read only a native key that waits idle is woken.
  bool idle_collection = false;
  std::optional<Waiting> waiting = activation.fields.with([&](ActivationFields& fields) {
    std::optional<Waiting> made;
    if (!fields.actor_type->behavior && fields.run && fields.run->waiter) {
      made = Waiting{fields.run->run_number, fields.run->idle_deadline};
    } else {
      idle_collection = fields.collection.idle;
    }
    return made;
  });
  if (idle_collection) return wake_collection(activation_object);
  if (!waiting) return {};
  const uint64_t run_number = waiting->run_number;
  bool expired = false;
  if (waiting->deadline) {
    QUORL_ASSIGN_OR_RETURN(double now, activation.system->loop_time());
    expired = *waiting->deadline <= now;
  }
  if (!expired) {
    QuickFeed quick = feed_quickly(activation, run_number);
    if (quick.waiter) return set_future_result(quick.waiter.get(), quick.message.get());
    if (!quick.general) return {};
  }
  bool closing = false;
  bool held = false;
  PyRef waiter = activation.fields.with([&](ActivationFields& fields) {
    RunBlock* run = fields.run_if(run_number);
    if (run == nullptr) return PyRef();
    const Reads reads = reads_in(fields.phase);
    closing = reads == Reads::kQueued;
    held = fields.reads_held();
    // A key that reads nothing more ends its wait as an expired one.
    expired = expired || reads == Reads::kNone;
    return std::move(run->waiter);
  });
  if (!waiter) return {};

  // The wait is over: its deadline goes, and the idle timer, which serves
  // the next wait too, stays armed.
  auto end_wait = [&](std::optional<QueuedLetter>* message) {
    return activation.fields.with([&](ActivationFields& fields) {
      RunBlock* run = fields.run_if(run_number);
      if (run == nullptr) return false;
      run->idle_deadline.reset();
      if (message != nullptr && *message) run->current_message = std::move(*message);
      return true;
    });
  };

  QUORL_ASSIGN_OR_RETURN(bool done, future_done(waiter.get()));
  if (done) {
    // Its reader was cancelled: the message stays queued.
    end_wait(nullptr);
    return {};
  }
  std::optional<QueuedLetter> letter;
  if (!expired && !held) {
    PyResult<std::optional<QueuedLetter>> popped = pop_mailbox(activation);
    if (!popped.ok()) {
      PyRef stale = activation.fields.with([&](ActivationFields& fields) {
        RunBlock* run = fields.run_if(run_number);
        return run ? std::exchange(run->waiter, std::move(waiter)) : PyRef();
      });
      return raised();
    }
    letter = std::move(popped).value();
  }
  if (!expired && !letter && (!closing || held)) {
    PyRef stale = activation.fields.with([&](ActivationFields& fields) {
      RunBlock* run = fields.run_if(run_number);
      return run ? std::exchange(run->waiter, std::move(waiter)) : PyRef();
    });
    return {};
  }
  if (!letter) {
    if (!end_wait(nullptr)) return {};
    QUORL_ASSIGN_OR_RETURN(PyRef stop, new_stop_iteration());
    return set_future_exception(waiter.get(), stop.get());
  }
  PyResult<PyRef> decoded = decode_message(activation, letter->message);
  PyRef error = decoded.ok() ? PyRef() : PyRef::steal(PyErr_GetRaisedException());
  if (!end_wait(&letter)) return {};
  if (error) return set_future_exception(waiter.get(), error.get());
  return set_future_result(waiter.get(), decoded.value().get());
}

PyResult<std::optional<QueuedLetter>> pop_mailbox(ActivationRecord& activation) {
  while (true) {
    KeyMailbox::Popped popped =
        activation.fields.with([](ActivationFields& fields) { return fields.mailbox.pop(); });
    std::optional<QueuedLetter> letter;
    if (popped.entry) letter = std::move(popped.entry->queued);
    if (popped.released_waiters.empty()) return letter;
    QUORL_TRY(release_waiting_senders(activation, std::move(popped.released_waiters)));
    // An answer given on this loop may have queued a message meanwhile.
    if (letter) return letter;
  }
}

PyStatus fail_queued_messages(PyObject* activation_object, OutcomeMaker outcome,
                              std::optional<std::string_view> reason, PyObject* cause) {
  ActivationRecord& activation = activation_of(activation_object);
  std::string told;
  if (reason) {
    told = *reason;
  } else if (cause != nullptr) {
    told = type_name(cause) + ": " + printable_text(cause);
  }
  KeyMailbox::Drained drained =
      activation.fields.with([](ActivationFields& fields) { return fields.mailbox.drain(); });
  for (KeyMailbox::Entry& entry : drained.entries) {
    if (!entry.queued.reply_to) {
      if (reason) {
        report_message_dropped(*activation.system, activation.actor, activation.key, *reason);
      }
    } else {
      Outcome answer = outcome(activation.actor, activation.key);
      if (auto* unreached = std::get_if<outcome::Unreached>(&answer)) unreached->reason = told;
      QUORL_TRY(send_answer(activation.system, *entry.queued.reply_to, std::move(answer), cause));
    }
  }
  return release_waiting_senders(activation, std::move(drained.waiters));
}

PyStatus release_waiting_senders(ActivationRecord& activation, std::vector<RequestRef> senders) {
  for (RequestRef& sender : senders) {
    QUORL_TRY(send_answer(activation.system, sender, outcome_full(activation.actor, activation.key)));
  }
  return {};
}

}  // namespace quorl::py
