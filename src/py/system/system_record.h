// SystemRecord: the shared record of one ActorSystem or Client.
//
// The system's Python object holds it, and so does everything that works
// for the system (its refs, its activations, the jobs its node posts), so it
// lives as long as the last of them; the node's host bridge holds it only
// weakly. Python references in it may be dropped on any thread (PyRef
// defers them). Each table and each slot that changes after construction
// has its own lock, held only for one access (see Guarded); the counters and
// flags are atomics.
// The garbage collector sees the record's Python references through its
// SystemHandle (system_handle.h).
#pragma once

#include <atomic>
#include <compare>
#include <deque>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/base/backoff.h"
#include "core/replication/durable_states.h"
#include "core/base/duration.h"
#include "core/base/move_only_function.h"
#include "core/membership/node_id.h"
#include "core/actor/request_ref.h"
#include "core/actor/schema_ir.h"
#include "net/seeded_hash.h"
#include "node/command/node_handle.h"
#include "node/membership/member_row.h"
#include "node/wire/actors_message.h"
#include "py/binding/py_result.h"
#include "py/bridge/body_task_table.h"
#include "py/bridge/waiter.h"
#include "py/system/clock_key.h"
#include "py/system/guarded.h"
#include "py/types/actor_type.h"

namespace quorl {
class WorkerPool;
}

namespace quorl::py {

struct ClusterNode;

// The options of a system, kept as the constructor read them.
struct SystemOptions {
  Duration idle_after{60, 0};
  Duration ask_timeout{10, 0};
  Duration write_timeout{5, 0};
  Duration leave_timeout{30, 0};
  Backoff backoff{Duration{0, 100000000}, Duration{10, 0}, 2.0};

  friend bool operator==(const SystemOptions&, const SystemOptions&) = default;
};

// A job the deadline clock runs at its loop time, given the loop's time
// then.
using ClockJob = MoveOnlyFunction<PyStatus(double now)>;
// A job that is a function of the system and a number, which needs no
// closure: the time-out of an ask, of which a system arms one per ask.
using PlainClockJob = PyStatus (*)(const std::shared_ptr<class SystemRecord>& system,
                                   uint64_t number);


// An ask of this system waiting for its answer.
struct PendingAnswer {
  PyRef future;
  PyRef schema;  // the Schema the answer is read with, at `answer_row`; empty: bytes
  NodeIndex answer_row = 0;
  std::optional<ClockKey> timeout;  // on the system's deadline clock, once armed
  double waits = 0;  // the seconds its time-out allows, once armed
  // The asked entity, once the ask was routed to it: shared by the asks
  // made through one ref.
  std::shared_ptr<const ActorKey> asked;
  // The ask itself, kept when its type waits when full: a Full answer
  // sends it again. On the heap, so that the entries of other asks stay
  // small to move.
  std::unique_ptr<command::Deliver> kept;
};

// The time-out of an ask: its loop time, and the ask.
struct QueuedTimeout {
  double at = 0;
  uint64_t request_id = 0;
};

struct PendingAnswers {
  using Entries = std::unordered_map<uint64_t, PendingAnswer>;

  Entries entries;
  uint64_t next_id = 0;
  // The nodes of entries taken out, emptied, for the next asks: asks after
  // others allocate none, also with many in flight, and the loop's own
  // allocations stay few while other threads free what it sent them.
  // At most kSpareLimit are kept.
  static constexpr size_t kSpareLimit = 1024;
  std::vector<Entries::node_type> spares;
  // The time-outs of asks in the order they were made, whose times come in
  // that order too (one ask time-out after another): an ask goes in at the
  // back, and one job on the deadline clock, armed for the front, serves
  // them all, so that an ask pays no place on the clock. An ask that leaves
  // `entries` (answered, given up) leaves its time-out here, dropped once
  // it reaches the front, or when the queue holds more than twice as many
  // as `entries`.
  std::deque<QueuedTimeout> timeouts;
  // The number of the clock job armed for `timeouts`, 0 when none is: a
  // job of another number is stale and does nothing. The job is armed for
  // `timeouts_job_at`, no later than the front's time: a time-out due
  // before then goes on the clock alone.
  uint64_t timeouts_job = 0;
  double timeouts_job_at = 0;
  uint64_t timeouts_jobs_made = 0;
};

// The actor types this system knows, by name, and the names it failed to
// resolve; a name is never in both.
struct TypeTable {
  // The object holds the type and the table only watches it, so that the
  // object alone reports the type's body and schemas to the garbage
  // collector: a body that holds its system can then be collected with it.
  struct Entry {
    PyRef object;  // the Actor or DefaultedActor the program holds
    std::weak_ptr<const ActorType> type;
  };

  explicit TypeTable(SeededHash hash) : types(8, hash), failed(8, hash) {}

  std::unordered_map<std::string, Entry, SeededHash, std::equal_to<>> types;
  std::unordered_set<std::string, SeededHash, std::equal_to<>> failed;
};

// Keys compared by their texts, found by an ActorKeyView without copies.
struct ActorKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::string_view(a.actor) == std::string_view(b.actor) &&
           std::string_view(a.key) == std::string_view(b.key);
  }
};

// The Activation object of every key active on this system.
using ActivationTable = std::unordered_map<ActorKey, PyRef, SeededHash, ActorKeyEqual>;
// Where a sender that sends to one key again and again (a Ref) found its
// Activation last, so that delivery need not look it up again: valid while
// no key has left the system's activation table since (see
// SystemRecord::activation_removals).
struct ActivationHint {
  PyObject* activation = nullptr;  // borrowed: the table holds it while valid
  uint64_t removals = 0;
};

// What a sender that sends to one key again and again (a Ref) resolved its
// type's name to last: used again while the type table's version is the
// one it was resolved at (see SystemRecord::types_version) and the type is
// held.
struct TypeHint {
  std::weak_ptr<const ActorType> type;
  uint64_t version = 0;  // 0: never resolved
};

// Cancellations that came before their request, each until its expiry in
// loop time.
using CancelledRequests = std::unordered_map<RequestRef, double, SeededHash>;
// Tasks by identity, each held until it is taken out.
using TaskSet = std::unordered_map<PyObject*, PyRef>;

// The jobs of a system's deadline clock, earliest first, and the one loop
// timer that serves them (see system/deadline_clock.h).
struct DeadlineTable {
  // A job, or a plain job and its number.
  struct Entry {
    ClockJob job;
    PlainClockJob plain = nullptr;
    uint64_t number = 0;
  };
  using Jobs = std::map<ClockKey, Entry>;

  Jobs jobs;
  // The node of the last job withdrawn, emptied, for the next one.
  Jobs::node_type spare;
  uint64_t next_sequence = 0;
  PyRef timer;  // armed for `timer_at`, or empty
  double timer_at = 0;
};

// The store calls of a system without a node that have not answered yet,
// and the future a stopping system waits on until none is left.
struct StoreCalls {
  uint64_t in_flight = 0;
  PyRef all_answered;
};

// time.time(): the wall clock, in seconds since 1970.
PyResult<double> wall_clock_now();

class SystemRecord {
 public:
  // `identity` is the system's until a node starts: no address, and a
  // random incarnation. `store` may be empty, and so may `runtime`, the
  // pool of the Runtime the system was given.
  SystemRecord(SystemOptions options, NodeId identity, PyRef observer, PyRef store,
               std::shared_ptr<WorkerPool> runtime);
  ~SystemRecord();

  SystemRecord(const SystemRecord&) = delete;
  SystemRecord& operator=(const SystemRecord&) = delete;

  const SystemOptions& options() const { return options_; }
  PyObject* observer() const { return observer_.get(); }
  PyObject* store() const { return store_.get(); }
  const std::shared_ptr<WorkerPool>& runtime() const { return runtime_; }

  NodeId local_node_identity() const;
  void set_identity(NodeId identity);

  // The test hook _fault_node: the node's next call of its host's
  // set_members throws, which fails its node task. take_node_fault answers
  // once whether a fault was asked for.
  void ask_node_fault() { node_fault_.store(true); }
  bool take_node_fault() { return node_fault_.exchange(false); }

  // The running node's handle, while the system has one; none for a system
  // without a node, whose every delivery is in process.
  std::optional<NodeHandle> node_handle() const;
  // Whether it has one now, without a copy of the handle.
  bool has_node() const;

  // The loop the system was entered on; RuntimeError "the system has not
  // started" without one.
  PyResult<PyRef> system_loop() const;
  // Sets that loop (each entry), or empties it (an entry that fails);
  // returns the one it held, for the caller to release.
  PyRef replace_loop(PyRef loop);
  // Whether `loop` is that loop, without the lock: only its address is
  // compared, and never followed.
  bool entered_on(PyObject* loop) const {
    return loop != nullptr && loop == loop_address_.load(std::memory_order_relaxed);
  }
  // Set once the system finds that loop closed (a loop does not open again).
  bool loop_closed() const { return loop_closed_.load(std::memory_order_relaxed); }
  void set_loop_closed() { loop_closed_.store(true, std::memory_order_relaxed); }
  // The loop's time() in seconds, read once for each call from the
  // interpreter: what one call does happens at one time, as the callbacks
  // of one turn of an asyncio loop do.
  PyResult<double> loop_time() const;
  // The loop's time() read now, as loop_time reads it.
  PyResult<double> loop_time_now() const;
  // Whether the loop the system is entered on keeps asyncio's own clock
  // (stock_clock.h), set by each entry with its loop.
  void set_stock_clock(bool stock) { stock_clock_ = stock; }
  // A new future of the loop; the same error without one.
  PyResult<PyRef> new_loop_future() const;
  // The ActorSystem or Client object while it is entered; the same error
  // without one.
  PyResult<PyRef> system_object() const;

  // The Activation of the key on this system, or empty; keys compare
  // bytewise.
  PyRef find_activation(std::string_view actor, std::string_view key);

  // How many keys have left the activation table: an Activation found
  // while the count stood where it stands now is still in the table.
  uint64_t activation_removals() const {
    return activation_removals_.load(std::memory_order_relaxed);
  }
  void count_activation_removal() {
    activation_removals_.fetch_add(1, std::memory_order_relaxed);
  }
  // Counts the changes of the type table, each counted under its lock: a
  // name resolved while the count stood where it stands now resolves the
  // same way, while its type is still held. Read without the lock, on
  // every message a Ref sends.
  uint64_t types_version() const { return types_version_.load(std::memory_order_acquire); }
  void count_types_change() { types_version_.fetch_add(1, std::memory_order_release); }

  // A fresh hold number: the counter starts at a random value, so that the
  // numbers of one system never repeat within 2^64 draws.
  uint64_t next_hold() { return hold_counter_.fetch_add(1, std::memory_order_relaxed); }

  // Whether no collection has given this system a hint for the log before:
  // only the first one is logged.
  bool first_notice() { return !noticed_.exchange(true, std::memory_order_relaxed); }

  // The number of the next message this system sends to a key through its
  // node, from 1: a key reads one sender's messages in this order.
  uint64_t next_sent() { return sent_counter_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Which observer events are delivered: every kind until the system is
  // entered. Written on the loop thread before a node exists; node threads
  // read it.
  uint16_t event_mask() const { return event_mask_.load(std::memory_order_relaxed); }
  void set_event_mask(uint16_t mask) { event_mask_.store(mask, std::memory_order_relaxed); }

  // Set when the system begins to leave; no new activation starts.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  void set_stopping() { stopping_.store(true, std::memory_order_release); }
  // Set when it has stopped: the calls that need a live system refuse.
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  void set_stopped() { stopped_.store(true, std::memory_order_release); }
  // Set when a clean leave stops waiting for the work beside its bodies:
  // what it cancels then is reported dropped.
  bool side_work_cut() const { return side_work_cut_.load(std::memory_order_acquire); }
  void set_side_work_cut() { side_work_cut_.store(true, std::memory_order_release); }

  // A Client's record: it hosts no key, so without a running node its
  // writes fail as those of a cluster system without one do. Set once,
  // before the record is shared.
  bool client() const { return client_; }
  void set_client() { client_ = true; }

  void count_local_write() { local_writes_confirmed_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t local_writes_confirmed() const {
    return local_writes_confirmed_.load(std::memory_order_relaxed);
  }

  // Slots of Python objects: the `cluster=` object a start keeps, the
  // writes hook, the loop (set through replace_loop), the entered system
  // object, and the future a clean exit waits on until its keys are done
  // (system_lifecycle.h).
  // The handle a completed start stores, emptied when the node is left,
  // aborted or evicted.
  GuardedSlot<NodeHandle> node_slot;
  // The pool, inbox and tasks of the node's start, while it has one.
  Guarded<std::shared_ptr<ClusterNode>> cluster_node;
  Guarded<PyRef> cluster_object;
  Guarded<PyRef> writes_hook;
  Guarded<PyRef> loop_slot;
  Guarded<PyRef> system_slot;
  Guarded<PyRef> drained_future;
  // The futures of the clean exits under way: the first one drains, and
  // every later one waits with it for the system to stop.
  Guarded<std::vector<PyRef>> exit_waiters;

  Guarded<PendingAnswers> pending_answers;
  Guarded<std::vector<MemberRow>> members;
  Guarded<TypeTable> types;
  Guarded<DurableStates> durable_states;
  Guarded<StoreCalls> store_calls;
  Guarded<CancelledRequests> cancelled_requests;
  Guarded<ActivationTable> activations;
  // Hashes the senders each activation's mailbox keeps marks of.
  const SeededHash sender_hash;
  // The tasks running beside bodies, kept alive until they end.
  Guarded<TaskSet> side_tasks;
  Guarded<DeadlineTable> deadlines;
  BodyTaskTable task_table;

  // For the handle: the record's Python references visited, and dropped
  // once the collector found them part of a cycle no one else reaches.
  int visit_references(visitproc visit, void* arg) const;
  void drop_references();

  // The SystemHandle while one exists, borrowed; loop thread only.
  PyObject* handle = nullptr;
  // The Actor object the type table was last seen to hold as it is, and the
  // table's version then: until the version moves the table holds that
  // object, so learning it again asks nothing of the table. Loop thread
  // only.
  const PyObject* learned_object = nullptr;
  uint64_t learned_version = 0;
  // The Awaiteds of the system's asks, each its own waiter, used again;
  // loop thread only.
  WaiterPool ask_waiters{256};

 private:
  const SystemOptions options_;
  PyRef observer_;
  PyRef store_;
  const std::shared_ptr<WorkerPool> runtime_;

  Guarded<NodeId> identity_;
  std::atomic<uint64_t> hold_counter_;
  std::atomic<uint16_t> event_mask_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> side_work_cut_{false};
  std::atomic<bool> node_fault_{false};
  std::atomic<uint64_t> local_writes_confirmed_{0};
  std::atomic<uint64_t> types_version_{1};
  std::atomic<uint64_t> activation_removals_{0};
  std::atomic<uint64_t> sent_counter_{0};
  std::atomic<bool> noticed_{false};
  std::atomic<const PyObject*> loop_address_{nullptr};
  std::atomic<bool> loop_closed_{false};
  bool client_ = false;
  // The loop time read in the call from the interpreter numbered
  // `time_entry_`; loop thread only.
  mutable uint64_t time_entry_ = 0;
  mutable double time_read_ = 0;
  // Set with the loop by each entry; loop thread only.
  bool stock_clock_ = false;
};

}  // namespace quorl::py
