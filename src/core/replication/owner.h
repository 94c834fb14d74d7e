// Owner: the writing side of one key's replicated state.
//
// The node that owns a key keeps one Owner for it while the key is active.
// The Owner claims the key on its replicas with a new epoch (Prepare and
// Promise), reads back the latest state the replicas, or for durable types
// the store, hold, and writes each new state of the key, cut into parts, to
// the replicas until the write level's number of them confirm. A replica
// that promised a higher epoch fences it.
//
// Every operation returns what it wants done (requests to send, a store
// operation, a result); the replication service sends, stores and answers.
// The Owner knows no time: the service tells a round when its wait for
// every live replica is over (on_window_end), and ends an operation at its
// deadline.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/replication/ballot.h"
#include "core/replication/durable_mode.h"
#include "core/membership/node_id.h"
#include "core/replication/pages.h"
#include "core/replication/replica_messages.h"
#include "core/base/result.h"
#include "core/replication/store_records.h"
#include "core/replication/write_level.h"

namespace quorl {

// One write of an Owner. Records are shared, never changed once built.
struct WriteRecord {
  Stamp stamp;                       // the owner's epoch and version
  std::optional<Stamp> base;         // the state it was computed against; none: a full write
  PageMap pages;                     // the whole state after the write
  std::vector<std::string> dropped;  // the base's pages that `pages` no longer has

  friend bool operator==(const WriteRecord&, const WriteRecord&) = default;
};

enum class WriteKind : uint8_t {
  Resume = 0,  // an activation over a state that exists
  Create = 1,  // an activation that creates the key
  Update = 2,  // an ordinary write or a deletion
};

struct OwnerResult {
  // Failed: the owner cannot go on with the key at all (its rounds ran out).
  enum class Kind : uint8_t {
    Activated = 0,
    Missing = 1,
    Saved = 2,
    Fenced = 3,
    Insufficient = 4,
    Failed = 5,
  };

  Kind kind = Kind::Insufficient;
  PageMap state;         // Activated
  bool created = false;  // Activated
  std::string error;     // Failed
  // Insufficient: the replicas that counted toward the round's quorum or the
  // write's confirmations, and how many it needed.
  uint64_t reached = 0;
  uint64_t needed = 0;

  static OwnerResult activated(PageMap state, bool created) {
    return {Kind::Activated, std::move(state), created, {}};
  }
  static OwnerResult missing() { return {Kind::Missing, {}, false, {}}; }
  static OwnerResult saved() { return {Kind::Saved, {}, false, {}}; }
  static OwnerResult fenced() { return {Kind::Fenced, {}, false, {}}; }
  static OwnerResult insufficient(uint64_t reached, uint64_t needed) {
    return {Kind::Insufficient, {}, false, {}, reached, needed};
  }
  static OwnerResult failed(std::string error) { return {Kind::Failed, {}, false, std::move(error)}; }

  friend bool operator==(const OwnerResult&, const OwnerResult&) = default;
};

// What one Owner operation wants done, in this order: the store operation,
// the requests, then the result for the waiting caller.
struct OwnerStep {
  std::optional<StoreOperation> store;
  RequestOutbox outbox;
  std::optional<OwnerResult> result;
  // The decision of an activation's round: what it saw of the store.
  std::optional<StoreFinding> finding;

  static OwnerStep sending(RequestOutbox outbox) {
    OwnerStep step;
    step.outbox = std::move(outbox);
    return step;
  }
};

// What the Owner keeps of one Promise.
struct PromiseEntry {
  std::vector<PageSize> sizes;  // every page the replica holds
  NodeId replica;
  std::optional<Stamp> accepted;
  PageMap pages;  // the state, when it travelled with the promise
  bool receiving = false;
};

// What a round is for once it is decided.
struct PendingActivation {};
struct PendingWrite {
  PageMap pages;
};
struct PendingDelete {};
struct PendingRenewal {};
using PendingOp = std::variant<PendingActivation, PendingWrite, PendingDelete, PendingRenewal>;

// What the store said for an activation.
struct StoreNotAsked {};
struct StoreAsked {};
using StoreSlot = std::variant<LoadedState, StoreNotAsked, StoreAsked>;

class Owner {
 public:
  struct Idle {};
  struct Promising {
    std::optional<PageMap> initial;  // the state an activation may create the key with
    PendingOp pending;
    StoreSlot store;
    std::map<NodeId, PromiseEntry, NodeIdLess> promises;
    uint64_t quorum = 0;  // the promises the round waits for: the replicas held alive
    // The wait for all of them is over: the first quorum of settled
    // promises decides.
    bool window_ended = false;
  };
  struct Fetching {
    std::vector<std::string> names;
    NodeId source;
    Stamp stamp;  // the source's state
    uint32_t part = 0;
    bool save = false;
    PageMap fetched;
  };
  struct Writing {
    std::shared_ptr<const WriteRecord> record;
    // Each replica once, in the order it answered: a handful of nodes,
    // kept in lists rather than trees, as every write fills them anew.
    std::vector<NodeId> confirmed;  // accepted, and not receiving
    std::vector<NodeId> answered;   // accepted
    bool save = false;
    WriteKind kind = WriteKind::Update;
  };
  using Phase = std::variant<Idle, Promising, Fetching, Writing>;

  // The first round is `start_round` + 1: the service passes the highest
  // round it knows of for the key.
  Owner(std::string actor, std::string key, std::vector<NodeId> replicas, WriteLevel level,
        DurableMode durable, uint64_t budget, NodeId node, uint64_t start_round);

  // Opens an activation: a new round, then the latest state read back, or
  // `initial` written when the key has none.
  Result<RequestOutbox, std::string> activate(std::optional<PageMap> initial, uint64_t quorum);
  // Writes `pages` as the key's complete new state: at once, or after a new
  // round when set_replicas asked for one, this owner did not win its last
  // round or the versions of its epoch ran out.
  Result<RequestOutbox, std::string> submit(PageMap pages);
  // As submit, with the empty "@active" page that marks the key active.
  Result<RequestOutbox, std::string> submit_active(PageMap pages);
  // Writes the tombstone, after a new round as submit does.
  Result<RequestOutbox, std::string> delete_key();
  // Precedes each write or deletion the activation submits;
  // `follows_write_in_flight` when its write before is still in flight:
  // the new one holds every page of that one, whose answer waits for its
  // own.
  void begin_write(bool follows_write_in_flight);
  // A new round that only confirms the held state is still the latest: it
  // ends Saved, or Fenced when a replica holds a newer state.
  Result<RequestOutbox, std::string> renew(uint64_t quorum);
  // The write under way, whole, again to the replicas that took it while
  // they still received the key: each confirms it once its copy arrived.
  RequestOutbox write_again_to_receiving();
  // Whether the round, fetch or write under way waits for an answer of
  // `replica`.
  bool awaits(const NodeId& replica) const;
  // What the fetch or write under way sent `replica`, again, whole: a
  // request lost with a connection. A replica that took it already answers
  // it again. A round's Prepare is not sent again: a replica refuses an
  // epoch it promised, so a round starts anew.
  RequestOutbox send_again_to(const NodeId& replica) const;

  OwnerStep on_answer(ReplicaAnswer answer);
  // The round stops waiting for every replica held alive: it decides at once
  // when its settled promises make a quorum, and otherwise at the first
  // promise that completes one. It ends short only when the replicas it
  // has not heard from are too few, even counting only those held alive,
  // to complete a quorum: the service's deadline ends any other wait.
  OwnerStep on_window_end();
  OwnerStep on_store_answer(LoadedState loaded);

  // Takes a new replica list; the next submit or delete first claims the key
  // on it with a round that waits for `quorum` promises.
  void set_replicas(std::vector<NodeId> replicas, WriteLevel level, uint64_t quorum);
  // Opens a round above every round seen, for `pending` once decided; the
  // service retries a write round with the pending write of the last one.
  // Fails once a replica or the store showed the largest round: no round is
  // above it, and reusing it would let two rounds share one epoch.
  Result<RequestOutbox, std::string> start_round(std::optional<PageMap> initial, uint64_t quorum,
                                                 StoreSlot store, PendingOp pending);

  const std::string& actor() const { return actor_; }
  const std::string& key() const { return key_; }
  const std::vector<NodeId>& replicas() const { return replicas_; }
  const Epoch& epoch() const { return epoch_; }
  const Phase& phase() const { return phase_; }
  const DurableMode& durable() const { return durable_; }
  // The last write that reached its confirmations: the state this owner holds.
  const WriteRecord* held() const { return held_.get(); }
  const WriteRecord* last_write() const { return last_write_.get(); }
  uint64_t required() const { return required_; }
  uint64_t settled_required() const { return settled_required_; }
  uint64_t highest_round() const { return highest_round_; }
  uint64_t version() const { return version_; }

 private:
  Result<void, std::string> check_page_names(const PageMap& pages) const;
  bool is_replica(const NodeId& node) const;
  OwnerStep end(OwnerResult result);

  // Decides the round once its settled promises make a quorum, or ends it
  // short once no more promises can come.
  OwnerStep decide();
  OwnerStep on_promise(Promise promise);
  OwnerStep on_rejected(const Rejected& rejected);
  OwnerStep decide_activation(Promising& round, const std::optional<Stamp>& source);
  OwnerStep resume_or_create(Promising& round, LoadedState* stored, const std::optional<Stamp>& source);
  OwnerStep create_or_missing(std::optional<PageMap> initial, bool save);
  OwnerStep decide_write(PendingOp pending, const std::optional<Stamp>& source);
  std::optional<uint64_t> claim_quorum();

  // Fetching and writing.
  RequestOutbox enter_fetching(std::vector<std::string> names, NodeId source, Stamp stamp, bool save);
  RequestOutbox fetch_request() const;
  OwnerStep on_pages(Pages pages);
  OwnerStep on_accepted(const Accepted& accepted);
  OwnerStep on_need_full(const NeedFull& need_full) const;
  OwnerStep activation_write(PageMap pages, std::optional<Stamp> base, WriteKind kind, bool save);
  OwnerStep step_or_failure(Result<RequestOutbox, std::string> outbox);
  RequestOutbox write_now(PageMap pages);
  RequestOutbox tombstone_write();
  RequestOutbox build_write(PageMap pages, std::optional<Stamp> base, const PageMap& base_pages,
                            WriteKind kind, bool save);
  // The Accepts of `record` carrying `parts`: the cut of its whole state
  // when `full`, else of the pages new or different since its base.
  std::vector<Accept> accept_parts(std::vector<PageMap> parts, const WriteRecord& record, bool full) const;

  std::optional<uint64_t> round_request_;
  std::string actor_;
  std::string key_;
  std::vector<NodeId> replicas_;
  Epoch epoch_;
  std::shared_ptr<const WriteRecord> held_;
  std::shared_ptr<const WriteRecord> last_write_;
  // The last write, cut short, whose state the activation's write under
  // way carries on.
  std::shared_ptr<const WriteRecord> carried_on_;
  Phase phase_;
  DurableMode durable_;
  uint64_t budget_;
  uint64_t required_;
  uint64_t settled_required_;
  uint64_t highest_round_;
  uint64_t version_ = 0;
  // Whether this owner won the round of its epoch with the latest state,
  // and the quorum of that round.
  bool claimed_ = false;
  uint64_t round_quorum_;
};

// The same pages without "@active".
PageMap remove_active_page(PageMap pages);

}  // namespace quorl
