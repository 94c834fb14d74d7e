// HandoffService: moves keys between nodes when the placement ring changes.
//
// In: when this node starts to replicate ring ranges of a type (a
// PlacementChange), it pulls their keys from the live nodes of the type's
// previous ring (PullRange, answered by a stream of RangeKeys); until enough
// of a key's previous replicas have delivered it, the placement view routes
// the key by the previous ring. Out: keys that this node's replica store
// holds but no longer replicates are handed to their new replicas
// (HandKeys, answered by TookKeys), and dropped here once every live new
// replica took them unchanged. Every resend follows the back-off, never
// faster than kShortestResend.
//
// It belongs to the node task: no lock, no clock (every entry point that
// needs the time takes it), no I/O. Its messages wait in its outbox for the
// pump, which sends them on the "replication" channel; it reads and writes
// keys only through the replica store it is handed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/actor_key.h"
#include "core/backoff.h"
#include "core/ballot.h"
#include "core/duration.h"
#include "core/node_id.h"
#include "core/replica.h"
#include "core/type_placement.h"
#include "net/runtime/clock.h"
#include "node/command/type_settings.h"
#include "node/host/observer_event.h"
#include "node/placement/placement_view.h"
#include "node/wire/handoff_messages.h"

namespace quorl {

// A handoff message and the node it goes to.
struct HandoffSend {
  NodeId target;
  HandoffMessage message;
};

// A held key that this node no longer replicates, with its new replicas.
struct HandedKey {
  std::string actor;
  std::string key;
  std::vector<NodeId> targets;
};

class HandoffService final : public InboundTransfers {
 public:
  // A zero or tiny back-off would make a transfer or handover due at every
  // turn of the node task, sending whole states each time.
  static constexpr Duration kShortestResend = Duration::from_millis(10);

  // An inbound transfer: the change that started it and the keys' placement
  // while they arrive.
  struct Transfer {
    PlacementChange change;
    TypePlacement placement;
    SteadyInstant deadline;  // of the next PullRange pass
    Duration delay;
    // Sources whose stream sent a part since the last pass: a pass asks
    // them for nothing, so that a large range is not streamed again while it
    // still arrives.
    NodeSet streaming;
  };
  struct OutgoingKey {
    std::optional<Stamp> stamp;  // as the store held it when planned or last changed
    NodeSet targets;
    NodeSet took;  // targets that confirmed it
    // The first stream that carries `stamp`: an answer to an older stream
    // (a pass still in flight when the key changed) covers an older state.
    uint64_t since_stream = 0;
  };

  // `batch_limit` bounds the bytes of the keys of one message.
  HandoffService(NodeId local, Backoff backoff, uint64_t batch_limit);

  // The live members (alive, leaving or suspect) and every listed one (the
  // dead too), after a membership change. A target that is live again is
  // handed its pending keys anew.
  void set_members(NodeSet members, NodeSet listed, SteadyInstant now);
  // Opens the inbound transfer of a placement change, or finishes the change
  // at once when there is nothing to pull. `settings` are the type's, if the
  // host declared it.
  void start(const PlacementChange& change, const TypeSettings* settings, SteadyInstant now);
  // The held keys this node no longer replicates, as the pump found them.
  void plan(const std::vector<HandedKey>& keys, const Replica& replica, SteadyInstant now);
  void on_message(HandoffMessage message, Replica& replica, SteadyInstant now);
  // Whether this node answers the pull: only a live member pulls.
  bool answers(const PullRange& pull) const;
  // The PullRange and HandKeys passes that are due.
  void tick(const Replica& replica, SteadyInstant now);
  std::optional<SteadyInstant> next_deadline() const;

  // HandoffStarted and HandoffEnded events for the types whose transfers
  // began or ended since the last call.
  std::vector<ObserverEvent> take_events();
  std::vector<HandoffSend> take_outbox() { return std::exchange(outbox_, {}); }
  std::vector<PlacementChange> take_finished() { return std::exchange(finished_changes_, {}); }
  bool take_finished_news() { return std::exchange(finished_news_, false); }

  // The outgoing keys that a live target has not taken yet, by actor then key.
  std::vector<ActorKey> status() const;
  // Whether some outgoing key is still pending: not drained.
  bool any_pending() const;

  const TypePlacement* placement_of(const PlacementChange& change) const override;
  const std::vector<Transfer>& transfers() const { return transfers_; }
  const std::map<ActorKey, OutgoingKey, ActorKeyLess>& outgoing() const { return outgoing_; }

 private:
  struct Resend {
    SteadyInstant deadline;
    Duration delay;
  };
  using StreamKey = std::pair<uint64_t, NodeId>;
  struct StreamKeyLess {
    bool operator()(const StreamKey& a, const StreamKey& b) const {
      if (a.first != b.first) return a.first < b.first;
      return NodeIdLess{}(a.second, b.second);
    }
  };
  using SenderKey = std::pair<std::string, NodeId>;
  struct SenderKeyLess {
    bool operator()(const SenderKey& a, const SenderKey& b) const {
      if (a.first != b.first) return a.first < b.first;
      return NodeIdLess{}(a.second, b.second);
    }
  };

  Duration first_delay() const;
  // Moves a due resend on: its next deadline and delay.
  void advance(SteadyInstant& deadline, Duration& delay, SteadyInstant now) const;
  bool is_pending(const OutgoingKey& key) const;
  // The state of `keys` as key entries, in key order.
  static std::vector<KeyEntry> collect_transfer_keys(const Replica& replica, std::string_view actor,
                                                     const std::vector<std::string>& keys);

  // In (inbound transfers and pulls).
  void tick_transfers(SteadyInstant now);
  void on_pull(const PullRange& pull, const Replica& replica);
  void on_range_keys(RangeKeys message, Replica& replica);
  void remove_transfer(size_t index);

  // Out (handing keys to new replicas).
  void tick_handovers(const Replica& replica, SteadyInstant now);
  void on_hand_keys(HandKeys message, Replica& replica);
  void on_took_keys(const TookKeys& took, Replica& replica, SteadyInstant now);

  std::vector<Transfer> transfers_;
  std::vector<PlacementChange> finished_changes_;
  std::vector<HandoffSend> outbox_;
  NodeId local_;
  Backoff backoff_;
  std::map<StreamKey, IntakeState, StreamKeyLess> streams_;
  std::map<ActorKey, OutgoingKey, ActorKeyLess> outgoing_;
  std::map<SenderKey, Resend, SenderKeyLess> handovers_;
  std::map<SenderKey, IntakeState, SenderKeyLess> handed_;
  NodeSet members_;
  // A dead source of a transfer may come back with its keys (a partition
  // heals): a transfer waits for it while the membership lists it.
  NodeSet listed_;
  std::set<std::string, std::less<>> reported_in_;
  std::set<std::string, std::less<>> reported_out_;
  uint64_t next_transfer_ = 0;
  uint64_t next_stream_ = 0;
  uint64_t batch_limit_;
  bool finished_news_ = false;
  bool dirty_ = false;
};

}  // namespace quorl
