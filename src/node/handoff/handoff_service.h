// HandoffService: moves keys between nodes when the placement ring changes.
//
// In: when this node starts to replicate ring ranges of a type (a
// PlacementChange), it pulls their keys from the live nodes of the type's
// previous ring (PullRange, answered by a stream of RangeKeys); until enough
// of a key's previous replicas have delivered it, the placement view routes
// the key by the previous ring. A stream that misses a part (a connection
// that dropped) is asked for again only after the last key that arrived
// whole, not from its start. Out: keys that this node's replica store
// holds but no longer replicates are handed to their new replicas
// (HandKeys, answered by TookKeys), and dropped here once every live new
// replica took them unchanged. Every resend follows the back-off, never
// faster than kShortestResend.
//
// A stream of keys is read from the store and cut into parts only as they
// go out (a key the store no longer holds is skipped): at most `window`
// bytes wait to leave for one node, so that a range of any size never
// piles up in the connection's queue (which closes past its backlog). A
// pass is not sent again while it still goes out: it would only send the
// same keys twice.
//
// It belongs to the node task: no lock, no clock (every entry point that
// needs the time takes it), no I/O. Its messages wait in its outbox for the
// pump, which sends them on the "replication" channel; it reads and writes
// keys only through the replica store it is handed.
#pragma once

#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/base/backoff.h"
#include "core/replication/ballot.h"
#include "core/base/bytes.h"
#include "core/base/duration.h"
#include "core/membership/node_id.h"
#include "core/msgpack/msg_writer.h"
#include "core/replication/replica.h"
#include "core/placement/type_placement.h"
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
  // The message as it goes on the wire, when the service wrote it itself:
  // a stream's part, whose keys it wrote straight from the store. Its
  // `message` then carries the other fields and no keys.
  Bytes payload;
};

// Nodes that many keys go to: a pass hands every key of a ring stretch to
// the same new replicas, and keeps them once for all of those keys.
using SharedNodeSet = std::shared_ptr<const NodeSet>;

// A held key that this node no longer replicates, with its new replicas.
struct HandedKey {
  HandedKey(std::string actor, std::string key, SharedNodeSet targets)
      : actor(std::move(actor)), key(std::move(key)), targets(std::move(targets)) {}
  HandedKey(std::string actor, std::string key, const std::vector<NodeId>& targets)
      : HandedKey(std::move(actor), std::move(key),
                  std::make_shared<const NodeSet>(targets.begin(), targets.end())) {}

  std::string actor;
  std::string key;
  SharedNodeSet targets;  // never null
};

class HandoffService final : public InboundTransfers {
 public:
  // A zero or tiny back-off would make a transfer or handover due at every
  // turn of the node task, sending whole states each time.
  static constexpr Duration kShortestResend = Duration::from_millis(10);
  // How soon a stream held back by a full window looks at its queue again,
  // when no other event comes first. A stream that sent a part goes on at
  // the next turn: the node's connections write that part once the turn
  // ends, and a peer that keeps up finds the window open again then.
  static constexpr Duration kPacingPoll = Duration::from_millis(2);
  // How many pulls from nodes that are not members yet are kept.
  static constexpr size_t kEarlyPulls = 8;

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
    SharedNodeSet targets;       // never null
    NodeSet took;  // targets that confirmed it
    // The first stream that carries `stamp`: an answer to an older stream
    // (a pass still in flight when the key changed) covers an older state.
    uint64_t since_stream = 0;
  };

  // `batch_limit` bounds the bytes of the keys of one message; `window`
  // the bytes that may wait to leave for one node before a stream sends its
  // next part.
  HandoffService(NodeId local, Backoff backoff, uint64_t batch_limit, uint64_t window);

  // The live members (alive, leaving or suspect) and every listed one (the
  // dead too), after a membership change. A target that is live again is
  // handed its pending keys anew.
  void set_members(NodeSet members, NodeSet listed, SteadyInstant now);
  // Opens the inbound transfer of a placement change, or finishes the change
  // at once when there is nothing to pull. `settings` are the type's, if the
  // host declared it.
  void start(const PlacementChange& change, const TypeSettings* settings, SteadyInstant now);
  // The held keys this node no longer replicates, as the pump found them.
  void plan(std::vector<HandedKey> keys, const Replica& replica, SteadyInstant now);
  // The same for only the `examined` keys, of which `keys` are those this
  // node no longer replicates: the other outgoing keys stay as planned.
  void plan_keys(const std::vector<ActorKey>& examined, std::vector<HandedKey> keys,
                 const Replica& replica, SteadyInstant now);
  void on_message(HandoffMessage message, Replica& replica, SteadyInstant now);
  // Whether this node answers the pull: only a live member pulls.
  bool answers(const PullRange& pull) const;
  // The pulls kept because their puller was not a member yet when they came
  // and that it now is: the node answers them as it answers one that comes
  // in.
  std::vector<PullRange> take_early_pulls() { return std::exchange(ready_pulls_, {}); }
  // The PullRange and HandKeys passes that are due.
  void tick(SteadyInstant now);
  // Cuts the next parts of the streams being sent into the outbox, while
  // the bytes waiting to leave for their node, as `queued` tells them, stay
  // under the window.
  template <class Queued>
  void release(const Replica& replica, Queued&& queued, SteadyInstant now) {
    std::map<NodeId, uint64_t, NodeIdLess> room;
    bool sent = false;
    for (auto outflow = outflows_.begin(); outflow != outflows_.end();) {
      auto [left, fresh] = room.try_emplace(outflow->target, 0);
      if (fresh) {
        const uint64_t waiting = queued(outflow->target);
        left->second = waiting < window_ ? window_ - waiting : 0;
      }
      while (left->second > 0 && !outflow->done) {
        const uint64_t cost = cut_next(*outflow, replica);
        left->second = cost < left->second ? left->second - cost : 0;
        sent = true;
      }
      outflow = outflow->done ? outflows_.erase(outflow) : std::next(outflow);
    }
    if (outflows_.empty()) {
      pace_at_.reset();
    } else {
      pace_at_ = sent ? now : instant_after(now, kPacingPoll);
    }
  }
  std::optional<SteadyInstant> next_deadline() const;

  // HandoffStarted and HandoffEnded events for the types whose transfers
  // began or ended since the last call.
  std::vector<ObserverEvent> take_events();
  std::vector<HandoffSend> take_outbox() { return std::exchange(outbox_, {}); }
  std::vector<PlacementChange> take_finished() { return std::exchange(finished_changes_, {}); }
  bool take_finished_news() { return std::exchange(finished_news_, false); }
  // The keys that handed parts installed since the last call: the pump
  // places only these when nothing else changed, not every stored key once
  // per part.
  std::vector<ActorKey> take_handed_in() { return std::exchange(handed_in_, {}); }

  // The outgoing keys that a live target has not taken yet, by actor then key.
  std::vector<ActorKey> status() const;
  // Whether some outgoing key is still pending: not drained.
  bool any_pending() const;
  // Whether a key waits for a live target that `reaches` holds reachable.
  template <class Reaches>
  bool any_pending_to(Reaches&& reaches) const {
    for (const auto& [key, outgoing] : outgoing_) {
      for (const NodeId& target : *outgoing.targets) {
        if (members_.contains(target) && !outgoing.took.contains(target) && reaches(target)) return true;
      }
    }
    return false;
  }
  // Whether a stream of keys still goes out.
  bool streaming() const { return !outflows_.empty(); }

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
  // What this node took of one source's answers to one of its transfers:
  // the answer it reads now, and how far it holds the source's keys whole.
  struct PulledKeys {
    IntakeState intake;
    // Every key of the pulled ranges up to this one arrived whole, from one
    // answer or several: a pull asks only for the keys after it.
    std::optional<std::string> through;
    // A part that counted came from a source still receiving the ranges.
    bool receiving = false;
    // The broken answer whose rest this node asked for already.
    std::optional<uint64_t> resumed;
  };
  // A key entry read for a stream and written in its `ahead` bytes: its
  // length there, and what it costs against a part.
  struct ReadEntry {
    size_t size = 0;
    uint64_t cost = 0;
  };
  // A stream of keys, cut into parts as the window lets them go.
  struct Outflow {
    NodeId target;
    std::string actor;
    bool range = false;  // RangeKeys answering a pull, else HandKeys
    uint64_t transfer = 0;  // of the pull answered
    bool receiving = false;
    uint64_t stream = 0;
    uint32_t next_part = 0;
    // A pull's answer reads the store's keys of the pulled ranges as it
    // goes, from after `read_past` on; a handover reads the listed keys,
    // in key order, from `next_key` on.
    std::vector<PointRange> ranges;
    std::optional<std::string> after;  // of the pull answered
    std::optional<std::string> read_past;
    std::vector<std::string> keys;
    size_t next_key = 0;
    bool all_read = false;
    std::deque<ReadEntry> read;  // entries read and not sent yet
    Bytes ahead;                 // the entries of `read`, written back to back, from `ahead_from` on
    size_t ahead_from = 0;
    uint64_t read_cost = 0;      // of `read`
    bool done = false;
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
  // Whether the key would still be pending once `replica` took it too.
  bool is_pending_besides(const OutgoingKey& key, const NodeId& replica) const;
  // Plans one key this node no longer replicates: a key already planned
  // with the same targets stays as it is.
  void plan_key(HandedKey&& key, const Replica& replica, SteadyInstant now);
  // Sends the next part of the stream to the outbox: the key entries that
  // fit one message, the last part marked final. Returns the part's cost.
  uint64_t cut_next(Outflow& outflow, const Replica& replica);

  // In (inbound transfers and pulls).
  void tick_transfers(SteadyInstant now);
  void on_pull(const PullRange& pull);
  void on_range_keys(RangeKeys message, Replica& replica);
  // The PullRange of `transfer` for `source`: after the keys it holds whole
  // from that source.
  PullRange pull_from(const TypePlacement& transfer, const NodeId& source) const;
  void remove_transfer(size_t index);

  // Out (handing keys to new replicas).
  void tick_handovers(SteadyInstant now);
  void on_hand_keys(HandKeys message, Replica& replica);
  void on_took_keys(const TookKeys& took, Replica& replica, SteadyInstant now);

  std::vector<Transfer> transfers_;
  std::vector<PlacementChange> finished_changes_;
  std::vector<HandoffSend> outbox_;
  // Where a stream writes each key entry it reads.
  MsgWriter entry_writer_;
  std::vector<ActorKey> handed_in_;
  std::list<Outflow> outflows_;
  std::optional<SteadyInstant> pace_at_;
  NodeId local_;
  Backoff backoff_;
  std::map<StreamKey, PulledKeys, StreamKeyLess> streams_;
  std::map<ActorKey, OutgoingKey, ActorKeyLess> outgoing_;
  std::map<SenderKey, Resend, SenderKeyLess> handovers_;
  std::map<SenderKey, IntakeState, SenderKeyLess> handed_;
  // A joining node can hear a member's pull before it learns that the
  // puller is a member: the latest such pull of each type and node waits
  // here (a few at most), and is answered as the puller becomes a member,
  // in place of its resend, which would queue behind this node's own
  // streams to it.
  std::map<SenderKey, PullRange, SenderKeyLess> early_pulls_;
  std::vector<PullRange> ready_pulls_;
  NodeSet members_;
  // A dead source of a transfer may come back with its keys (a partition
  // heals): a transfer waits for it while the membership lists it.
  NodeSet listed_;
  std::set<std::string, std::less<>> reported_in_;
  std::set<std::string, std::less<>> reported_out_;
  uint64_t next_transfer_ = 0;
  uint64_t next_stream_ = 0;
  uint64_t batch_limit_;
  uint64_t window_;
  bool finished_news_ = false;
  bool dirty_ = false;
};

}  // namespace quorl
