// Overlay: each member's neighbours, in two partial views of the cluster.
//
// The small active view holds the symmetric links along which the broadcast
// pushes records; the larger passive view is a reserve from which failed or
// departed neighbours are replaced. Joining nodes spread by random walks and
// passive views are refreshed by shuffles. Every random choice comes from
// one xorshift generator, so one seed gives one run. Operations read no clock
// and send nothing: they return effects, which the driver carries out in
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "core/membership/node_id.h"
#include "core/membership/send.h"
#include "core/base/xorshift.h"

namespace quorl {

// Sent by a joining node to a member it knows.
struct Join {
  friend bool operator==(const Join&, const Join&) = default;
};

// A random walk that spreads a joiner.
struct ForwardJoin {
  NodeId joiner;
  uint32_t ttl = 0;

  friend bool operator==(const ForwardJoin&, const ForwardJoin&) = default;
};

// Asks to enter the receiver's active view; a priority request is never
// refused.
struct Neighbor {
  bool priority = false;

  friend bool operator==(const Neighbor&, const Neighbor&) = default;
};

// The answer to Neighbor and to Join.
struct NeighborReply {
  bool accepted = false;

  friend bool operator==(const NeighborReply&, const NeighborReply&) = default;
};

// The sender has dropped the receiver from its active view.
struct Disconnect {
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

// A random walk that carries a sample of the origin's views.
struct Shuffle {
  std::vector<NodeId> sample;
  NodeId origin;
  uint32_t ttl = 0;

  friend bool operator==(const Shuffle&, const Shuffle&) = default;
};

// The answer to a Shuffle, sent to its origin.
struct ShuffleReply {
  std::vector<NodeId> sample;

  friend bool operator==(const ShuffleReply&, const ShuffleReply&) = default;
};

using OverlayMessage =
    std::variant<Join, ForwardJoin, Neighbor, NeighborReply, Disconnect, Shuffle, ShuffleReply>;

// The node has entered the active view.
struct PeerUp {
  NodeId node;

  friend bool operator==(const PeerUp&, const PeerUp&) = default;
};

// The node has left the active view.
struct PeerDown {
  NodeId node;

  friend bool operator==(const PeerDown&, const PeerDown&) = default;
};

using OverlayEffect = std::variant<Send<OverlayMessage>, PeerUp, PeerDown>;
using OverlayEffects = std::vector<OverlayEffect>;

struct OverlaySizes {
  uint64_t active = 5;
  uint64_t passive = 30;
  uint32_t join_walk = 6;     // length of a joiner's random walk
  uint32_t passive_walk = 3;  // length of a shuffle's walk; the step at which
                              // a walking joiner also enters a passive view
};

class Overlay {
 public:
  // `seed` is a random 64-bit value, drawn by the caller.
  Overlay(NodeId own, OverlaySizes sizes, uint64_t seed);

  OverlayEffects handle(const NodeId& sender, const OverlayMessage& message);

  // Takes `node` into the active view, evicting a random active node to the
  // passive view when the view is full. A view of size 0 takes no node.
  OverlayEffects add_active(NodeId node);
  // Takes `node` into the passive view, dropping a random one when the view
  // is full. A view of size 0 takes no node.
  void add_passive(const NodeId& node);
  // Drops `node` from the active view (to the passive view when
  // `to_passive`, else from both views) and asks passive nodes to refill.
  OverlayEffects drop_active(NodeId node, bool to_passive);
  // Asks random passive nodes to fill the free active slots.
  OverlayEffects refill_active();
  // Sends a sample of both views on a walk from a random active node.
  OverlayEffects shuffle();
  // At most k of `nodes`, chosen at random (a Fisher-Yates shuffle from the
  // end, then the first k).
  std::vector<NodeId> sample(const std::vector<NodeId>& nodes, size_t k);

  const std::vector<NodeId>& active() const { return active_; }
  const std::vector<NodeId>& passive() const { return passive_; }
  const OverlaySizes& sizes() const { return sizes_; }

 private:
  void add_active_into(NodeId node, OverlayEffects& effects);
  void refill_into(OverlayEffects& effects);
  // A random node of `nodes`, which is not empty.
  const NodeId& pick(const std::vector<NodeId>& nodes);
  // The active nodes other than `a` and `b`.
  std::vector<NodeId> active_except(const NodeId& a, const NodeId& b) const;
  bool is_active(const NodeId& node) const;
  bool is_passive(const NodeId& node) const;

  std::vector<NodeId> active_;
  std::vector<NodeId> passive_;
  NodeId own_;
  OverlaySizes sizes_;
  Xorshift64 rng_;
};

}  // namespace quorl
