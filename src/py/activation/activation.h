// Activation: one key present on the loop of the node that owns it.
//
// The Python object `Activation` (a hidden class without members) holds one
// ActivationRecord: the key's mailbox, the run of its body, its pages, its
// timers and its phase, how far it is from its end. Every loop job and
// callback that acts on a key holds the object, and so keeps the record
// alive; the system's activation table holds it while the key is active.
//
// The record's fields change only on the loop thread, under its lock, which
// is held for one read or change and never across a Python call: code takes
// what it needs, unlocks, then calls out, and each job that belongs to a run
// checks again under the lock that its run is still the current one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collections/collection.h"
#include "core/actor/ask_chain.h"
#include "core/base/backoff.h"
#include "core/base/bytes.h"
#include "core/base/duration.h"
#include "core/actor/mailbox.h"
#include "core/replication/pages.h"
#include "core/actor/schedules.h"
#include "core/actor/schema_ir.h"
#include "core/actor/sender_marks.h"
#include "core/membership/node_id.h"
#include "net/seeded_hash.h"
#include "node/command/node_turns.h"
#include "node/host/direct_grant.h"
#include "py/activation/phase.h"
#include "py/binding/py_result.h"
#include "py/system/clock_key.h"
#include "py/system/guarded.h"
#include "py/types/actor_type.h"

namespace quorl::py {

class SystemRecord;

// A message queued for a key; the key and its type are the activation's.
// A message sent inside this process may come as the sender's own object
// instead of its bytes (see delivery/letters.h).
//
// A key queues its letters by the thousand, and most of those sent inside
// this process are values with no chain: the bytes and the chain are held
// apart, and only once there are some, so that a queued letter takes a few
// words.
class Letter {
 public:
  Letter() = default;
  Letter(Bytes message, std::vector<ChainEntry> chain) {
    set_message(std::move(message));
    set_chain(std::move(chain));
  }

  // The message's bytes; empty while the value is handed over instead.
  const Bytes& message() const { return written_ ? written_->message : kNoBytes; }
  void set_message(Bytes message) {
    if (!message.empty() || written_) written().message = std::move(message);
  }
  Bytes take_message() { return written_ ? std::move(written_->message) : Bytes(); }

  // The bodies waiting on an ask, the asker last.
  const std::vector<ChainEntry>& chain() const { return written_ ? written_->chain : kNoChain; }
  void set_chain(std::vector<ChainEntry> chain) {
    if (!chain.empty() || written_) written().chain = std::move(chain);
  }
  std::vector<ChainEntry> take_chain() {
    return written_ ? std::move(written_->chain) : std::vector<ChainEntry>();
  }

  // The sender of a letter that came from another node; none for one this
  // node sent.
  const std::optional<NodeId>& sender() const { return written_ ? written_->sender : kNoSender; }
  void set_sender(std::optional<NodeId> sender) {
    if (sender || written_) written().sender = std::move(sender);
  }

  PyRef value;         // the handed value, or empty: the bytes hold the message
  PyRef value_schema;  // the Schema that proved `value` at `value_row`
  NodeIndex value_row = 0;
  // The sender's number for the letter, which orders its letters to the
  // key (0: not numbered).
  uint64_t sent = 0;

 private:
  struct Written {
    Bytes message;
    std::vector<ChainEntry> chain;
    std::optional<NodeId> sender;
  };

  Written& written() {
    if (!written_) written_ = std::make_unique<Written>();
    return *written_;
  }

  static inline const Bytes kNoBytes;
  static inline const std::vector<ChainEntry> kNoChain;
  static inline const std::optional<NodeId> kNoSender;

  std::unique_ptr<Written> written_;
};
using QueuedLetter = QueuedMessage<Letter>;
using KeyMailbox = Mailbox<Letter>;

// One run of a Python body: from the call of the body to the end of its
// task, and on through a back-off wait.
struct RunBlock {
  uint64_t run_number = 0;
  uint64_t hold = 0;  // the hold number of the ask chains this run sends
  uint32_t failures = 0;
  std::optional<double> idle_deadline;  // loop time a waiting read ends at
  // The mailbox count when the merged source's item became ready unread.
  std::optional<uint64_t> source_ready;
  bool parked = false;     // the body's end waits for the writes in flight
  uint64_t parked_until = 0;  // the number of the last write in flight when it ended
  PyRef parked_outcome;    // what it raised, or empty
  std::optional<QueuedLetter> current_message;
  PyRef body_task;
  PyRef reader_task;  // the task the system's task table maps to this run
  PyRef waiter;       // the future a waiting inbox read awaits
  // The system's deadline clock holds a deadline of this run, which ends
  // the waiting read when `idle_deadline` has passed by then; `idle_job`
  // is where, withdrawn when the run is retired.
  bool idle_scheduled = false;
  std::optional<ClockKey> idle_job;
  PyRef source_task;  // the merged source's pending __anext__
  bool answered = false;
  bool read = false;
  bool cancelled = false;
};

// A schedule of the key, as the activation keeps it: its stored form, the
// message object it was made or restored with, its id and its pending
// firing.
struct ListedSchedule {
  ScheduleEntry stored;
  PyRef message;
  uint64_t id = 0;
  PyRef timer;  // the call_later handle, or empty
};

// A message of a native key that waits for the answer of its follow-up ask.
struct SuspendedMessage {
  Bytes message;
  uint64_t request_id = 0;
};

// What the native runner keeps of a key whose type runs a collection.
struct CollectionState {
  std::optional<QueuedLetter> message;  // the message being handled
  uint64_t hold = 0;                    // the hold number its asks carry
  std::optional<SuspendedMessage> suspended;
  std::vector<CollectionSend> deferred_sends;  // sent once the write in flight lands
  std::optional<PageMap> pending_pages;        // the pages being written
  bool reset_pending = false;                  // the write in flight deletes the state
  bool deadline_due = false;  // the deadline fired while the key was busy
  bool idle = false;          // the mailbox was empty: the key waits
  PyRef deadline_timer;
  PyRef idle_timer;
  std::optional<double> idle_deadline;  // loop time
};

struct ActivationFields {
  ActivationFields(KeyMailbox mailbox, std::shared_ptr<const ActorType> type, SeededHash sender_hash)
      : mailbox(std::move(mailbox)), actor_type(std::move(type)), sender_marks(std::move(sender_hash)) {}

  KeyMailbox mailbox;
  std::shared_ptr<const ActorType> actor_type;  // the type the key runs as
  std::optional<RunBlock> run;
  std::vector<PyRef> release_waiters;
  std::optional<Bytes> initial_state;  // a Start's state, until the pages are loaded
  PageMap written_pages;  // as the last confirmed write left them
  bool deleted = false;   // the last confirmed write deleted the state
  PageMap latest_pages;   // as the last submitted write makes them
  uint64_t release_token = 0;
  PyRef state_value;
  uint64_t run_counter = 0;
  std::vector<ListedSchedule> schedules;  // in the order they were made
  uint64_t next_schedule_id = 0;
  CollectionState collection;  // native keys only
  uint64_t writes_submitted = 0;   // numbers the key's writes in the order they were made
  std::vector<uint64_t> writes_in_flight;  // the numbers of those not yet completed, ascending
  bool loaded = false;
  // Nothing was kept for the key when it started, and it started from its
  // type's default, not from a state its ref gave.
  bool created_at_default = false;
  Phase phase = Phase::kRunning;  // how far the key is from its end
  // A `become` write landed: the body ends at its next read, and the key
  // begins again as the type its pages name. No step toward the end: it
  // holds in any phase, and a released key follows it before its final
  // write.
  bool behavior_changed = false;
  // This system's messages straight to the key (delivery/direct_route.h):
  // the node's latest grant, and its Route count when the loop last handed
  // it a message for the key, or when the key started.
  std::optional<DirectGrant> direct_grant;
  uint64_t routed_through = 0;
  // The turns of the node the key started on (none without a node), and
  // its come-backs from stops then.
  std::shared_ptr<NodeTurns> node_turns;
  uint64_t comebacks_at_start = 0;
  // The mailbox's marks of each sender's numbered letters.
  SenderMarks<SeededHash> sender_marks;
  // The Ref ActorSystem.ref last made for the key while it ran here: a ref
  // made again while it runs is this one, when written with the same schema.
  PyRef given_ref;

  // The run when it is the one numbered `run_number`.
  RunBlock* run_if(uint64_t run_number) {
    return run && run->run_number == run_number ? &*run : nullptr;
  }

  // Whether the body must wait before it reads: its process was stopped and
  // its node has not come back yet, or came back since the key started and
  // releases it (node/command/node_turns.h). A read that waits is ended by
  // that release.
  bool reads_held() const {
    return node_turns && (node_turns->stopped(SteadyClock::now()) ||
                          node_turns->comebacks() != comebacks_at_start);
  }
};

struct ActivationRecord {
  ActivationRecord(std::string actor, std::string key, std::shared_ptr<SystemRecord> system,
                   double started_at, std::shared_ptr<const ActorType> type);

  const std::string actor;
  const std::string key;
  const std::shared_ptr<SystemRecord> system;
  const double started_at;  // seconds since 1970
  Guarded<ActivationFields> fields;
};

// A new Activation object of a key of `type`, with an empty mailbox of the
// type's bound.
PyResult<PyRef> create_activation_object(std::string actor, std::string key,
                                         std::shared_ptr<SystemRecord> system, double started_at,
                                         std::shared_ptr<const ActorType> type);

// The record of an object known to be an Activation.
ActivationRecord& activation_of(PyObject* activation);

// The durations a key runs by: its type's, else its system's.
struct ActivationSettings {
  Duration idle_after;
  Duration ask_timeout;
  Duration write_timeout;
  Duration leave_timeout;
  Backoff backoff;
};
ActivationSettings idle_after_of(ActivationRecord& activation);

// The key's own Ref (Context.self): its messages written with the type's
// message schema.
PyResult<PyRef> activation_self_ref(ActivationRecord& activation);

// Retires a run block taken out of its activation: its idle deadline
// leaves the system's deadline clock, its reader task leaves the system's
// task table, its source task is cancelled (its failure is returned), and
// the rest is released as it is.
PyStatus retire_run(SystemRecord& system, RunBlock run);

// A new future of the system's loop with the outcome of the done `source`.
PyResult<PyRef> resolved_future_of(SystemRecord& system, PyObject* source);

}  // namespace quorl::py
