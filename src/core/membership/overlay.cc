/*
 * Turns membership messages and local calls into changes of two node lists, plus a list of effects
 * for the driver. A node sits in at most one view and the own node in neither, because the add
 * functions check for this before they insert. handle() dispatches on the message type and shares
 * the add, drop and refill steps with the public calls. The random draws advance one shared
 * generator, so adding, removing or reordering a draw changes the later choices of a run with the
 * same seed.
 */
#include "core/membership/overlay.h"

#include <algorithm>
#include <utility>

namespace quorl {
namespace {

bool holds(const std::vector<NodeId>& nodes, const NodeId& node) {
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

}  // namespace

Overlay::Overlay(NodeId own, OverlaySizes sizes, uint64_t seed)
    : own_(std::move(own)), sizes_(sizes), rng_(Xorshift64::seeded(seed)) {}

bool Overlay::is_active(const NodeId& node) const { return holds(active_, node); }
bool Overlay::is_passive(const NodeId& node) const { return holds(passive_, node); }

const NodeId& Overlay::pick(const std::vector<NodeId>& nodes) {
  return nodes[rng_.pick(nodes.size())];
}

std::vector<NodeId> Overlay::sample(const std::vector<NodeId>& nodes, size_t k) {
  std::vector<NodeId> chosen = nodes;
  // Shuffles the whole copy whatever k is: four nodes take three draws for k = 1 as for k = 4.
  for (size_t count = chosen.size(); count >= 2; --count) {
    std::swap(chosen[count - 1], chosen[rng_.pick(count)]);
  }
  chosen.resize(std::min(chosen.size(), k));
  return chosen;
}

std::vector<NodeId> Overlay::active_except(const NodeId& a, const NodeId& b) const {
  std::vector<NodeId> nodes;
  for (const NodeId& node : active_) {
    if (node != a && node != b) nodes.push_back(node);
  }
  return nodes;
}

OverlayEffects Overlay::add_active(NodeId node) {
  OverlayEffects effects;
  add_active_into(std::move(node), effects);
  return effects;
}

// Nodes are taken by value: a caller may name one that is in a view.
void Overlay::add_active_into(NodeId node, OverlayEffects& effects) {
  if (node == own_ || is_active(node) || sizes_.active == 0) return;
  if (active_.size() >= sizes_.active) {
    // The victim is copied because pick() returns a reference into the list that erase changes. It
    // must leave active_ before add_passive(), which ignores active nodes.
    NodeId victim = pick(active_);
    std::erase(active_, victim);
    add_passive(victim);
    effects.push_back(Send<OverlayMessage>{victim, Disconnect{}});
    effects.push_back(PeerDown{std::move(victim)});
  }
  std::erase(passive_, node);
  active_.push_back(node);
  effects.push_back(PeerUp{std::move(node)});
}

void Overlay::add_passive(const NodeId& node) {
  if (node == own_ || is_active(node) || is_passive(node) || sizes_.passive == 0) return;
  if (passive_.size() >= sizes_.passive) {
    passive_.erase(passive_.begin() + static_cast<std::ptrdiff_t>(rng_.pick(passive_.size())));
  }
  passive_.push_back(node);
}

OverlayEffects Overlay::drop_active(NodeId node, bool to_passive) {
  OverlayEffects effects;
  // Without to_passive even a node that was only passive is forgotten; no PeerDown or refill
  // follows then, as no active slot was freed.
  if (!to_passive) std::erase(passive_, node);
  if (!is_active(node)) return effects;
  std::erase(active_, node);
  if (to_passive) add_passive(node);
  effects.push_back(PeerDown{std::move(node)});
  refill_into(effects);
  return effects;
}

OverlayEffects Overlay::refill_active() {
  OverlayEffects effects;
  refill_into(effects);
  return effects;
}

void Overlay::refill_into(OverlayEffects& effects) {
  if (active_.size() >= sizes_.active) return;
  const bool priority = active_.empty();
  // With 3 of 5 slots taken, two passive nodes are asked. Asking changes neither view; an
  // accepting NeighborReply later moves the node over.
  for (NodeId& node : sample(passive_, sizes_.active - active_.size())) {
    effects.push_back(Send<OverlayMessage>{std::move(node), Neighbor{priority}});
  }
}

OverlayEffects Overlay::shuffle() {
  OverlayEffects effects;
  if (active_.empty()) return effects;
  std::vector<NodeId> nodes = sample(active_, 3);
  for (NodeId& node : sample(passive_, 4)) nodes.push_back(std::move(node));
  NodeId target = pick(active_);
  effects.push_back(Send<OverlayMessage>{std::move(target),
                                         Shuffle{std::move(nodes), own_, sizes_.passive_walk}});
  return effects;
}

OverlayEffects Overlay::handle(const NodeId& sender, const OverlayMessage& message) {
  OverlayEffects effects;
  std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, Join>) {
          // Collected before the sender is added, since that may evict a node: the walks start
          // from the view as it was. They are appended last, so an evicted node gets its
          // Disconnect before its ForwardJoin.
          OverlayEffects forwards;
          for (const NodeId& node : active_) {
            if (node != sender) {
              forwards.push_back(Send<OverlayMessage>{node, ForwardJoin{sender, sizes_.join_walk}});
            }
          }
          add_active_into(sender, effects);
          effects.push_back(Send<OverlayMessage>{sender, NeighborReply{is_active(sender)}});
          std::move(forwards.begin(), forwards.end(), std::back_inserter(effects));
        } else if constexpr (std::is_same_v<Body, ForwardJoin>) {
          if (body.joiner == own_ || is_active(body.joiner)) return;
          // No walk goes on longer than this node would start one.
          const uint32_t ttl = std::min(body.ttl, sizes_.join_walk);
          const std::vector<NodeId> candidates = active_except(sender, body.joiner);
          if (ttl == 0 || candidates.empty()) {
            effects.push_back(Send<OverlayMessage>{body.joiner, Neighbor{false}});
            return;
          }
          // With walks of 6 and 3, receivers along the path see 6, 5, 4, 3, so the fourth one
          // stores the joiner, provided the walk did not end earlier for want of candidates.
          if (ttl == sizes_.passive_walk) add_passive(body.joiner);
          effects.push_back(Send<OverlayMessage>{pick(candidates), ForwardJoin{body.joiner, ttl - 1}});
        } else if constexpr (std::is_same_v<Body, Neighbor>) {
          const bool accept = body.priority || is_active(sender) || active_.size() < sizes_.active;
          if (accept) add_active_into(sender, effects);
          // Asks is_active() again because a view of size 0 takes no node, even on a priority
          // request.
          effects.push_back(Send<OverlayMessage>{sender, NeighborReply{accept && is_active(sender)}});
        } else if constexpr (std::is_same_v<Body, NeighborReply>) {
          if (body.accepted) add_active_into(sender, effects);
        } else if constexpr (std::is_same_v<Body, Disconnect>) {
          effects = drop_active(sender, true);
        } else if constexpr (std::is_same_v<Body, Shuffle>) {
          const uint32_t ttl = std::min(body.ttl, sizes_.passive_walk);
          const std::vector<NodeId> candidates = active_except(sender, body.origin);
          // Nodes along the way pass the sample on unchanged; only the last one exchanges nodes. A
          // ttl of 3 makes the fourth receiver the last.
          if (ttl != 0 && !candidates.empty()) {
            effects.push_back(
                Send<OverlayMessage>{pick(candidates), Shuffle{body.sample, body.origin, ttl - 1}});
            return;
          }
          // Drawn before the origin's nodes are stored, so the reply does not echo what this
          // message has just brought.
          std::vector<NodeId> reply = sample(passive_, body.sample.size());
          add_passive(body.origin);
          for (const NodeId& node : body.sample) add_passive(node);
          effects.push_back(Send<OverlayMessage>{body.origin, ShuffleReply{std::move(reply)}});
        } else {
          static_assert(std::is_same_v<Body, ShuffleReply>);
          for (const NodeId& node : body.sample) add_passive(node);
        }
      },
      message);
  return effects;
}

}  // namespace quorl
