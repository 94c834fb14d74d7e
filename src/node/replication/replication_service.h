// ReplicationService: the node's driver of replicated writes.
//
// The core's Owner (one per key this node has activated) and Replica (this
// node's replica store) decide everything about a key's rounds; they keep no
// time and no waiter. The service gives them what they lack: it turns the
// node's key commands into owner operations, keeps at most one operation in
// flight per key with its caller's answer channel and its deadlines, fences
// stale activations with release tokens, hands the owners' store work to the
// host's store, answers owners as a replica and buries deleted keys once
// every replica holds their tombstone.
//
// It belongs to the node task: no lock, no clock (every entry point takes
// the current instant), no I/O. What it wants sent, stored or observed waits
// in its queues until the node's pump takes them. Lost messages are not
// sent again: a round that stops making progress ends at its deadline.
//
// Leases. An activation answers from its memory, without a round, only
// while this node holds the key's lease, and the replicas see that no other
// owner answers anything of the key meanwhile:
//   - An owner here holds the lease for kLeaseTerm from the start of the
//     last operation whose quorum confirmed the state it holds: the round
//     and write that opened the activation, each write since, or a renewal
//     (a round that finds no newer state than the held one). A fence ends
//     it at once. Once it has run out, the node holds the key's messages,
//     renews the lease, and delivers them; a renewal that fails, or ends
//     only once the lease it would give has run out, ends the activation,
//     and the messages go to the next one, which reads the key through its
//     round. A round waits for its quorum until its deadline, so a slow
//     network slows a renewal down but does not fail it. The lease is checked as a message is delivered to
//     the activation: one delivered within it reached the key before any
//     other owner could answer, and what it reads was the latest then.
//   - A replica respects each promise and write it confirms for
//     kGrantTerm from when it confirmed it, and tells every owner of
//     another node it promises what is left of the other nodes' leases
//     (LeaseWait). That owner answers nothing, activation or write, before
//     those have run out, but for the lease of a holder that itself
//     promised it the epoch: that node's replica fenced its activation
//     before its promise left, and every lease the others report of it is
//     of an epoch below the one it promised (the promise leaves once that
//     activation has ended with the message it had in hand, or at
//     kGrantTerm: until then the others' reports hold); nor for that of a
//     holder this node saw depart after it was leaving, which departs only
//     once no activation runs on it (or at leave_timeout, when its system
//     stops them). For the same reason a replica whose node saw a holder
//     depart so reports no lease of it: an owner that never saw it leave,
//     such as its next incarnation back from a rolling restart, waits none
//     out either.
// Any two quorums of a key's candidates share a replica, so an owner that
// takes the key over learns of every lease still running, and waits: no
// two nodes answer one key from memory at once, whatever their views of
// the members. The clocks need no common time, only this: each node's
// clock measures any span of a lease within a tenth of its true length
// (kGrantTerm is a quarter longer than kLeaseTerm, which covers the three
// clocks involved), and counts the time its process was stopped and its
// machine suspended: the run time's clock, which the node task reads and
// hands to the service. A
// replica confirms a request no earlier than its owner sent it, so its
// grant outlasts the owner's lease. The argument needs the key's quorums
// to intersect, on one set of candidates: at "majority" the new owner's
// promises and the old owner's confirmations share a replica; at "all" the
// old owner's own replica confirms the new owner's write, fencing it first;
// at "one" a write rests on one replica and the lease promises no more. A
// change of the candidates relies on the handoff's fences, as before.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/replication/ballot.h"
#include "core/base/duration.h"
#include "core/membership/node_id.h"
#include "core/replication/owner.h"
#include "core/replication/pages.h"
#include "core/placement/point_range.h"
#include "core/replication/replica.h"
#include "core/replication/store_records.h"
#include "net/runtime/clock.h"
#include "net/runtime/oneshot.h"
#include "node/host/observer_event.h"
#include "node/host/store_request.h"
#include "node/replication/activation_answer.h"
#include "node/replication/replication_counters.h"
#include "node/replication/write_failure.h"
#include "node/replication/write_plan.h"
#include "node/wire/replication_message.h"

namespace quorl {

// A message for the "replication" channel and the node it goes to.
struct ReplicationSend {
  NodeId target;
  ReplicationMessage message;
};

namespace replication_command {

// Opens an activation; `initial` is the state that creates the key when the
// replicas hold none.
struct Activate {
  std::optional<PageMap> initial;
  OneshotSender<ActivationAnswer> answer;
};

// A write or deletion; `ending` when it ends the key's activation here.
struct Commit {
  OneshotSender<WriteAnswer> answer;
  bool ending = false;
  // The earlier writes of the same activation that this one replaced while
  // they were in flight: its pages hold theirs, so they end as it ends.
  std::vector<OneshotSender<WriteAnswer>> replaced;

  // Sends `answer` to the replaced writes and to this one.
  void settle(const WriteAnswer& answer);
};

// A new round of a key active here that confirms the state its owner holds
// is still the latest, renewing the lease; the node's own, answered to
// nobody.
struct Renew {};

}  // namespace replication_command

// What the caller of an operation asked, and where its answer goes.
using ReplicationCommand =
    std::variant<replication_command::Activate, replication_command::Commit, replication_command::Renew>;

// The one operation in flight for a key.
struct PendingOperation {
  template <class Command>
  PendingOperation(Command command, SteadyInstant started, SteadyInstant deadline)
      : command(std::in_place_type<Command>, std::move(command)), started(started), deadline(deadline) {}

  bool waiting_store = false;
  uint64_t store_request = 0;  // while waiting_store
  ReplicationCommand command;
  SteadyInstant started;                    // the lease it confirms counts from here
  SteadyInstant deadline;                   // when it fails; never moved
  std::optional<SteadyInstant> window_end;  // when the round stops collecting promises
  std::optional<SteadyInstant> retry_at;    // when the round starts again
  std::optional<OwnerResult> held;          // a result that waits for the store or hold_until
  std::optional<SteadyInstant> hold_until;  // when `held` may answer: other owners' leases ran out
  // What the promises of its rounds reported of other owners' leases, the
  // end of each, and the replicas whose settled promises it has, with the
  // epoch each promised: a holder that promised the epoch its answer comes
  // under has fenced every lease of its own below it.
  std::vector<std::pair<NodeId, SteadyInstant>> lease_ends;
  std::vector<std::pair<NodeId, Epoch>> settled_from;
  // This node's replica promised another owner's newer epoch while the
  // operation ran. An activation starts again rather than answer with what
  // it read, which may be older than that owner's writes; a write ends as
  // it ends, and the owner with it.
  bool fenced = false;
};

class ReplicationService {
 public:
  // How long a round waits for the promise of every replica held alive
  // before the first quorum of them decides it, and how long after a fence
  // or an answer from a replica still receiving the key the round starts
  // again.
  static constexpr Duration kPromiseWindow = Duration::from_millis(200);
  static constexpr Duration kRetryDelay = Duration::from_millis(50);
  // Burials are checked at most this often: an interval of zero would make
  // every check due at once, for ever.
  static constexpr Duration kShortestBurialInterval = Duration{1, 0};
  // How long an owner here answers from memory after the start of an
  // operation that confirmed its state, and how long the replicas respect
  // that: a quarter longer, for clocks that run at different rates.
  static constexpr Duration kLeaseTerm = Duration{1, 0};
  static constexpr Duration kGrantTerm = Duration::from_millis(1250);

  // `part_bytes` bounds the pages of one message; `write_timeout` is the
  // node's deadline of an operation whose type declares none;
  // `burial_interval` the period of the burial checks of tombstones.
  ReplicationService(NodeId local, uint64_t part_bytes, Duration write_timeout,
                     Duration burial_interval, std::shared_ptr<ReplicationCounters> counters);

  // The key commands. Every failure reaches the caller on its answer channel
  // and the observer as a WriteFailed event; an operation already in flight
  // for the key is discarded, its channel closed without a value.
  void activate(OneshotSender<ActivationAnswer> answer, const std::string& actor,
                const std::string& key, std::optional<PageMap> initial, const WritePlan& plan,
                SteadyInstant now);
  void write(const std::string& actor, const std::string& key, OneshotSender<WriteAnswer> answer,
             PageMap pages, bool keep_active, const WritePlan* plan, uint64_t token,
             SteadyInstant now);
  void delete_key(const std::string& actor, const std::string& key,
                  OneshotSender<WriteAnswer> answer, bool keep_active, const WritePlan* plan,
                  uint64_t token, SteadyInstant now);
  // Drops the key's owner state when `token` still names its activation.
  void release(const std::string& actor, const std::string& key, uint64_t token);
  // Whether the key's activation here has its lease, or had it and it ran
  // out by `now` (then it may answer nothing from memory until renew()).
  bool lease_lapsed(std::string_view actor, std::string_view key, SteadyInstant now) const;
  // `node` departed at `now` after it was leaving: it turned left only once
  // no activation ran on it, so the leases the replicas still report of it
  // hold no answer back.
  void note_departed(const NodeId& node, SteadyInstant now);
  // The end of the key's lease here, while it runs at `now`.
  std::optional<SteadyInstant> lease_end(std::string_view actor, std::string_view key,
                                         SteadyInstant now) const;
  // Starts a round that renews the key's lapsed lease, unless an operation
  // of the key is in flight (its end renews the lease or ends it).
  void renew(const ActorKey& key, const WritePlan& plan, SteadyInstant now);
  void on_store_answer(uint64_t id, StoreResult result, SteadyInstant now);

  // Messages from other nodes. `receiving` when this node still receives
  // the request's key by a handoff. A request of another owner's newer
  // epoch that this node's replica takes fences the key's owner here: an
  // activation already answered ends (take_fenced), one not yet answered
  // starts again, and a write in flight goes on, the owner ending with it.
  void on_request(ReplicaRequest request, bool receiving, SteadyInstant now);
  // An owner's Prepare for a key this node does not replicate on its own
  // ring (or not yet: it has not joined): the owner's view of the members
  // differs from this node's. The answer is a promise of a replica still
  // receiving the key, holding nothing: it counts toward no quorum and
  // changes nothing here, and the owner starts its round again until the
  // views agree or its deadline ends, instead of waiting a replica short
  // for an answer that never comes.
  void answer_unsettled(const Prepare& prepare);
  // Before this node answers `puller`'s pull of `ranges`: fences every
  // owner here of a key in them whose operation in flight went to replicas
  // without the puller. Once answered, the puller may count this node's copy
  // as delivered; a write it lacks must not be confirmed after that. A
  // write whose key `plan_here` still plans here, on candidates that hold
  // the puller, claims the key again on them with the same state; any other
  // fails: as moved when its key no longer plans here, else as cut short by
  // its replicas' change.
  void fence_for_puller(const std::string& actor, const std::vector<PointRange>& ranges,
                        const NodeId& puller,
                        const std::function<std::optional<WritePlan>(const ActorKey&)>& plan_here,
                        SteadyInstant now);
  void on_answer(ReplicaAnswer answer, SteadyInstant now);

  // Deadlines. `expire` fails what is past its deadline, starts the due
  // delayed saves and ends promise windows; it returns the keys whose round
  // starts again, for which the node calls `retry` with a fresh plan.
  std::optional<SteadyInstant> next_deadline() const;
  std::vector<ActorKey> expire(SteadyInstant now);
  void retry(const ActorKey& key, const WritePlan& plan);
  // Ends the key's operation in flight with `failure`, in place of retrying.
  void abandon(const ActorKey& key, WriteFailure failure);
  // After the members change, the node calls `replan` with a fresh plan for
  // every key `in_flight` returns: a round that waits for a replica which is
  // no longer among the key's candidates starts again on the candidates.
  std::vector<ActorKey> in_flight() const;
  void replan(const ActorKey& key, const WritePlan& plan, SteadyInstant now);
  // This node's connection to `peer` was lost, and with it what the key's
  // operation sent the peer and the peer answered: a round that waits for
  // the peer's promise starts again, and a fetch or write that waits for
  // its answer sends its request again.
  void send_again_to(const ActorKey& key, const NodeId& peer, const WritePlan& plan, SteadyInstant now);

  // Burial. `housekeep` opens the burial of every tombstone the replica
  // store accepted; `tick` returns the keys whose burial check is due, for
  // which the node calls `sync` with the key's current candidates.
  void housekeep(SteadyInstant now);
  std::vector<ActorKey> tick(SteadyInstant now);
  void sync(const ActorKey& key, const std::vector<NodeId>& candidates, bool durable);

  // What the pump takes after every event, each queue whole.
  std::vector<ReplicationSend> take_outbox();
  // The same into `out`, whose room the outbox keeps for the next messages.
  void take_outbox_into(std::vector<ReplicationSend>& out) {
    out.clear();
    std::swap(out, outbox_);
  }
  std::vector<ActorKey> take_accepted_from_others();
  // The keys whose activation here another owner fenced: the node releases
  // them on its loop.
  std::vector<ActorKey> take_fenced();
  // Sends the promises that fenced the key's activation here, once it has
  // ended (or never ran on the loop): until then the other owner's round
  // lacks this replica's promise, and so counts the lease of this node that
  // the others report. They go at kGrantTerm at the latest.
  void let_promises_go(const ActorKey& key);
  // The keys whose lease a renewal renewed, and those whose renewal failed:
  // the node delivers the messages it held for the first and releases the
  // activations of the second.
  std::vector<ActorKey> take_renewed();
  std::vector<ActorKey> take_lease_lost();
  std::vector<ObserverEvent> take_events();
  std::vector<StoreRequest> take_store_requests();
  // Lines for the program's log at WARNING: what the activations saw of a
  // store that is not the one every member saves to (StoreFinding), once
  // for each actor type and kind of finding.
  std::vector<std::string> take_warnings();
  // For messages the node itself adds, such as its handoff's.
  std::vector<ReplicationSend>& outbox() { return outbox_; }

  Replica& replica() { return replica_; }
  const Replica& replica() const { return replica_; }
  const std::shared_ptr<ReplicationCounters>& counters() const { return counters_; }
  Duration burial_interval() const { return burial_interval_; }

  // The key's owner state while it is activated here, and its operation in
  // flight.
  const Owner* owner(const ActorKey& key) const;
  const PendingOperation* pending(const ActorKey& key) const;

 private:
  // A tombstone being buried: the replicas that answered Buried for it.
  struct Burial {
    Stamp stamp;
    std::set<NodeId, NodeIdLess> buried_by;
    bool dropping = false;  // a store drop of the key's record is in flight
  };
  struct BurialCheck {
    ActorKey key;
    SteadyInstant due;
    Stamp stamp;
  };
  // What a store request in flight came from.
  struct StoreWait {
    enum class Kind : uint8_t { kLoad, kSave, kDrop };
    Kind kind = Kind::kLoad;
    ActorKey key;
    std::optional<StoreOperation> save;  // kSave: the action, to queue again
    Stamp stamp;                         // kDrop: the tombstone's
    std::optional<Duration> delay;       // kSave of a type that saves later

    static StoreWait load(ActorKey key) { return {Kind::kLoad, std::move(key), {}, {}, {}}; }
    static StoreWait saving(ActorKey key, StoreOperation action, std::optional<Duration> delay) {
      return {Kind::kSave, std::move(key), std::move(action), {}, delay};
    }
    static StoreWait drop(ActorKey key, Stamp stamp) {
      return {Kind::kDrop, std::move(key), {}, std::move(stamp), {}};
    }
  };
  struct DelayedSave {
    StoreOperation action;
    SteadyInstant due;
    Duration delay;
  };

  Owner& owner_for(const ActorKey& key, const WritePlan& plan);
  // Checks the owner and token of a write or deletion; true when it may go on.
  bool admit_commit(const ActorKey& key, uint64_t token, OneshotSender<WriteAnswer>& answer);
  // Whether the activation's write of `key` before the one it submits now
  // is still in flight.
  bool follows_commit_in_flight(const ActorKey& key) const;
  // Gives the owner the plan's candidates when they changed.
  void update_replicas(Owner& owner, const WritePlan* plan);
  void start_commit(const ActorKey& key, Result<RequestOutbox, std::string> step,
                    OneshotSender<WriteAnswer> answer, bool keep_active, const WritePlan* plan,
                    SteadyInstant now);
  void insert_pending(const ActorKey& key, PendingOperation operation);
  SteadyInstant deadline_of(const WritePlan* plan, SteadyInstant now) const;
  void queue_requests(RequestOutbox requests);
  void queue_step(const ActorKey& key, Result<RequestOutbox, std::string> step);
  void apply_effects(const ActorKey& key, OwnerStep step, SteadyInstant now);
  // Ends the operation with `outcome`, or holds an answer until the leases
  // its rounds were told of have run out.
  void complete(const ActorKey& key, OwnerResult outcome, SteadyInstant now);
  void finish(const ActorKey& key, PendingOperation operation, OwnerResult outcome, SteadyInstant now);
  // What a promise to this node's owner tells of other owners' leases.
  void note_leases(const ActorKey& key, const Promise& promise, SteadyInstant now);
  // Whether this node saw `node` depart after it was leaving, recently
  // enough that a replica may still report a lease of it.
  bool departed(const NodeId& node, SteadyInstant now) const;
  // When the leases an operation was told of run out, but those of holders
  // that promised it `epoch`, the one it answers under.
  SteadyInstant leases_out(const PendingOperation& operation, const Epoch& epoch, SteadyInstant now) const;
  void extend_lease(const ActorKey& key, const PendingOperation& operation);
  void lose_lease(const ActorKey& key);
  // Starts the round of the operation again on the plan's candidates: the
  // activation's, or that of a write still claiming the key.
  void claim_again(const ActorKey& key, PendingOperation& operation, Owner& owner, const WritePlan& plan,
                   SteadyInstant now);
  void fail_pending(const ActorKey& key, WriteFailure failure);
  void complete_waiter(ReplicationCommand& command, const WriteFailure& failure);
  void forget(const ActorKey& key);
  void report_failure(const ActorKey& key, bool as_write, const WriteFailure& failure);
  // True when it fenced an owner here.
  bool fence_older_owner(const ActorKey& key, const Epoch& epoch);
  // Starts the write in flight again as a round on `plan`'s candidates; false
  // when the owner has no write to carry over.
  bool claim_again(const ActorKey& key, const WritePlan& plan, SteadyInstant now);
  void drop_fenced_owner(const ActorKey& key);
  // Starts a fenced activation again instead of answering it; true then.
  bool retry_fenced(PendingOperation& operation, SteadyInstant now);
  // Whether the round waits on a replica still receiving the key.
  static bool waits_on_receiving(const Owner& owner);
  // Whether retrying the operation starts a new round.
  bool starts_round(const ActorKey& key, const PendingOperation& operation) const;

  // Durable state.
  void start_load(const ActorKey& key, SteadyInstant now);
  std::optional<uint64_t> schedule_store(const ActorKey& key, StoreOperation action, bool ending,
                                         SteadyInstant now);
  uint64_t store_save(const ActorKey& key, StoreOperation action, std::optional<Duration> delay,
                      Duration timeout);
  uint64_t start_store_request(const ActorKey& key, StoreOp op, Duration timeout, StoreWait wait);
  void on_save_answer(uint64_t id, StoreWait wait, StoreResult result, SteadyInstant now);
  void report_store_failure(const ActorKey& key, const WriteFailure& failure);
  void save_due(SteadyInstant now);
  void warn_of(const ActorKey& key, const StoreFinding& finding);

  // Burial.
  void on_buried(const Buried& buried);
  void forget_tombstone(const ActorKey& key);

  Replica replica_;
  std::vector<ReplicationSend> outbox_;
  std::vector<ActorKey> accepted_from_others_;
  std::vector<ActorKey> fenced_;
  // The promises to other owners held while the activation they fenced here
  // may still read a message, and when they go regardless.
  struct HeldPromises {
    std::vector<ReplicationSend> sends;
    SteadyInstant until;
  };
  std::map<ActorKey, HeldPromises, ActorKeyLess> held_promises_;
  std::vector<ActorKey> renewed_;
  std::vector<ActorKey> lease_lost_;
  // The end of the lease of every key activated here.
  std::map<ActorKey, SteadyInstant, ActorKeyLess> leases_;
  // The nodes that departed, each until no replica can report a lease it
  // held any more.
  std::map<NodeId, SteadyInstant, NodeIdLess> departed_;
  std::vector<ObserverEvent> events_;
  std::deque<BurialCheck> burial_checks_;
  std::vector<StoreRequest> store_requests_;
  std::vector<std::string> warnings_;
  // The actor types and kinds of finding already warned of.
  std::set<std::pair<std::string, StoreFinding::Kind>> warned_;
  NodeId local_;
  Duration write_timeout_;
  Duration burial_interval_;
  std::map<ActorKey, Owner, ActorKeyLess> owners_;
  std::map<ActorKey, uint64_t, ActorKeyLess> tokens_;
  std::map<ActorKey, PendingOperation, ActorKeyLess> pending_;
  std::shared_ptr<ReplicationCounters> counters_;
  std::map<ActorKey, Burial, ActorKeyLess> burials_;
  std::map<uint64_t, StoreWait> store_waits_;
  std::map<ActorKey, DelayedSave, ActorKeyLess> delayed_saves_;
  uint64_t next_token_ = 0;
  uint64_t next_store_request_ = 0;
  uint64_t part_bytes_;
};

}  // namespace quorl
