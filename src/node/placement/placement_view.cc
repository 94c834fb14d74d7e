/*
 * Places the keys of each actor type on cluster members and tracks which key ranges this node
 * gains as the membership changes. recompute turns the member rows into one ring of all listed
 * members, then walks each hosted type from its last planned ring to the current one, recording
 * the steps that give this node ranges as pending changes. Lookups read that state: while a
 * running transfer still lacks a key, they use the ring from before that change, otherwise the
 * current ring. A pending change affects lookups until retire or plan_anew drops it. Keys pinned
 * to an address bypass the rings.
 */
#include "node/placement/placement_view.h"

#include <algorithm>
#include <utility>

#include "core/placement/pinned_key.h"
#include "core/placement/ring_point.h"
#include "node/placement/key_points.h"

namespace quorl {
// A type that is not hosted, or is hosted without a count, replicates on every node. A count is
// capped by the ring size: 3 replicas on 2 nodes give 2, on 5 nodes 3.
size_t replica_count(const HostedTypes& hosted, std::string_view actor, size_t nodes) {
  const auto it = hosted.find(actor);
  if (it == hosted.end() || !it->second) return nodes;
  // The minimum is taken in 64 bits, so the narrowing cast sees a value no larger than `nodes`.
  return static_cast<size_t>(std::min<uint64_t>(*it->second, nodes));
}

namespace {

// The order in which member_at prefers statuses: available ones first.
int status_rank(MemberStatus status) {
  switch (status) {
    case MemberStatus::alive: return 0;
    case MemberStatus::suspect: return 1;
    case MemberStatus::leaving: return 2;
    case MemberStatus::dead: return 3;
    case MemberStatus::left: return 4;
  }
  // Reached only by a value outside the enumerators, which ranks last like a member that left.
  return 4;
}

// recompute treats a ring that fails this test, such as one of this node alone, as no earlier
// cluster plan.
bool holds_other_than(const Ring& ring, const NodeId& local) {
  const auto& nodes = ring.members();
  return std::any_of(nodes.begin(), nodes.end(), [&](const NodeId& node) { return node != local; });
}

// A node without a row is unavailable too, which matters because a previous ring can still name
// members that have since gone. A leaving member keeps its place on the ring but is passed over as
// owner.
bool is_available(const PlacementView& view, const NodeId& node) {
  const auto it = view.members().find(node);
  return it != view.members().end() &&
         (it->second.status == MemberStatus::alive || it->second.status == MemberStatus::suspect);
}

// Whether a previous replica can still answer this node's pull: a member
// that is not dead.
bool can_answer(const PlacementView& view, const NodeId& node) {
  // Wider than is_available: a leaving member, or one that left and still has a row, counts here
  // although it can own nothing.
  const auto it = view.members().find(node);
  return it != view.members().end() && it->second.status != MemberStatus::dead;
}

bool transit_at(const PlacementView& view, const InboundTransfers& transfers, const PlacementChange& change,
                Point point) {
  // Without a running transfer the change is skipped, and the lookup moves on to the next pending
  // change or to the current ring.
  const TypePlacement* placement = transfers.placement_of(change);
  if (placement == nullptr) return false;
  return placement->is_short(point, [&](const NodeId& node) { return can_answer(view, node); }) ||
         placement->awaits_owner(point, [&](const NodeId& node) { return is_available(view, node); });
}

// The ring a lookup of the key at `point` uses: the previous ring of the
// oldest pending change whose handoff still lacks the key, else the current
// one; null without a ring.
const Ring* lookup_ring(const PlacementView& view, std::string_view actor, Point point,
                        const InboundTransfers* transfers) {
  if (!view.ring()) return nullptr;
  if (transfers != nullptr) {
    // recompute appends changes in order, so the first match is the oldest. With A to B and B to C
    // both pending and the key still lacking from the first, the lookup uses A, not B. The
    // returned pointer aims into the view and must not be kept across recompute, retire or
    // plan_anew.
    for (const PlacementChange& change : view.pending(actor)) {
      if (transit_at(view, *transfers, change, point)) return &change.previous;
    }
  }
  return &*view.ring();
}

// The owner of a key that is not pinned, on the ring the lookup uses.
std::optional<NodeId> owner_on_ring(const PlacementView& view, std::string_view actor,
                                    std::string_view key, const HostedTypes& hosted,
                                    const InboundTransfers* transfers) {
  const Point point = cached_key_point(actor, key);
  const Ring* ring = lookup_ring(view, actor, point, transfers);
  if (ring == nullptr) return std::nullopt;
  std::optional<NodeId> owner;
  // The visitor returns true to go on to the next replica and false to stop, so the owner is the
  // first available one in ring order. With no available replica the key has no owner; nodes
  // beyond the replica count are not tried.
  ring->visit_replicas(point, replica_count(hosted, actor, ring->members().size()),
                       [&](const NodeId& node) {
                         if (!is_available(view, node)) return true;
                         owner = node;
                         return false;
                       });
  return owner;
}

// A pinned key has no fallback: if the best member at its address is leaving, left or dead, the
// answer is none rather than another node.
std::optional<NodeId> pinned_owner(const PlacementView& view, std::string_view address) {
  std::optional<NodeId> node = view.member_at(address);
  if (node && !is_available(view, *node)) return std::nullopt;
  return node;
}

}  // namespace

bool PlacementView::gains_nothing(const Ring& ring, const NodeId& node, size_t joined_before,
                                  const HostedTypes& hosted, std::string_view actor) const {
  // A node already on the ring is about to leave it, which can hand ranges to this node, and this
  // node's own join gains by nature; both need a step of their own.
  if (node == *local_ || ring.has_member(node)) return false;
  // A joining node takes its place among each point's replicas, pushing
  // the last one out: no other node gains, unless the replica count grows
  // with the ring while this node does not yet replicate everything.
  if (!ring.has_member(*local_)) return true;
  // `joined_before` counts joins batched ahead of this one that `ring` does not contain yet. With
  // a count of 3, size 2 gives n = 2, so this node already replicates everything; size 5 gives n =
  // 3, unchanged at 6. Both answer true.
  const size_t size = ring.members().size() + joined_before;
  const size_t n = replica_count(hosted, actor, size);
  return n >= size || replica_count(hosted, actor, size + 1) == n;
}

// Adds the half-open range [from, to) of `changed` with one ring build instead of one per node.
// The range must hold joins only, since a node already on the ring would be listed twice.
Ring PlacementView::with_joined(const Ring& ring, const std::vector<NodeId>& changed, size_t from,
                                size_t to) {
  std::vector<NodeId> members = ring.members();
  members.insert(members.end(), changed.begin() + static_cast<ptrdiff_t>(from),
                 changed.begin() + static_cast<ptrdiff_t>(to));
  return Ring::build(std::move(members), kPointsPerMember);
}

PlacementView::PlacementView(std::optional<NodeId> local) : local_(std::move(local)) {}

// Returns just the changes found by this call, while pending_ also keeps those of earlier calls.
// The rows are the whole membership, not a delta: a member missing from them leaves the ring.
std::vector<PlacementChange> PlacementView::recompute(const std::vector<MemberRow>& rows,
                                                      const HostedTypes& hosted) {
  members_.clear();
  for (const MemberRow& row : rows) members_.insert_or_assign(row.node, row);

  // Equal sizes plus containment prove equal sets. Status plays no part, so a dead member stays on
  // the ring for as long as it has a row.
  const bool same_nodes =
      ring_ && ring_->members().size() == members_.size() &&
      std::all_of(members_.begin(), members_.end(),
                  [&](const auto& entry) { return ring_->has_member(entry.first); });
  if (!same_nodes) {
    if (members_.empty()) {
      ring_.reset();
    } else {
      std::vector<NodeId> nodes;
      nodes.reserve(members_.size());
      for (const auto& [node, row] : members_) nodes.push_back(node);
      ring_ = Ring::build(std::move(nodes), kPointsPerMember);
    }
  }

  std::vector<PlacementChange> result;
  if (ring_) {
    const Ring& current = *ring_;
    for (const auto& [actor, count] : hosted) {
      std::vector<PlacementChange>& pending = pending_[actor];
      // Without a local node there are no ranges to gain: each type simply follows the current
      // ring.
      if (!local_) {
        type_rings_.insert_or_assign(actor, current);
        continue;
      }
      // The newest pending change's target takes precedence over the recorded ring, which may lie
      // further on when later steps gave this node nothing; those steps are walked again. `old`
      // points into containers modified below, so it is copied into `previous` before the loop.
      const auto planned = type_rings_.find(actor);
      const Ring* old = !pending.empty()                ? &pending.back().next
                        : planned != type_rings_.end() ? &planned->second
                                                        : nullptr;
      // A change of statuses alone leaves the rings as they are, and costs
      // no copy of them.
      if (old != nullptr && holds_other_than(*old, *local_) && Ring::changes(*old, current).empty()) {
        continue;
      }
      // A type never planned in a cluster starts from the ring without this
      // node, so that this node gains everything it replicates.
      Ring previous = old != nullptr && holds_other_than(*old, *local_) ? *old
                      : current.has_member(*local_) ? current.toggle(*local_, kPointsPerMember)
                                                    : current;
      // The difference is walked in steps so that each recorded change has its own previous ring.
      // Say {A, D, L} becomes {A, B, L}, L being this node, with B listed before D: B's join is
      // absorbed without a record, then D's departure is examined from {A, B, D, L} to {A, B, L}.
      const std::vector<NodeId> changed = Ring::changes(previous, current);
      for (size_t at = 0; at < changed.size();) {
        // Joins of other nodes that cannot give this node ranges are taken
        // in one step: neither their rings nor their changes are kept.
        size_t end = at;
        // `previous` stays as it was while the batch grows, so the joins already accepted are
        // passed as `end - at`.
        while (end < changed.size() && gains_nothing(previous, changed[end], end - at, hosted, actor)) {
          ++end;
        }
        if (end > at) {
          // When the batch reaches the last difference, the result is the current ring, and
          // copying it saves a build.
          previous = end == changed.size() ? current : with_joined(previous, changed, at, end);
          at = end;
          continue;
        }
        Ring step = at + 1 == changed.size() ? current : previous.toggle(changed[at], kPointsPerMember);
        // A node that leaves a ring smaller than the type's replica count
        // gives the others nothing: they replicated its ranges already.
        std::vector<PointRange> ranges =
            ranges_gained(previous, replica_count(hosted, actor, previous.members().size()), step,
                          replica_count(hosted, actor, step.members().size()), *local_);
        if (!ranges.empty()) {
          // The change copies both rings: lookups need the previous one after the view has moved
          // on, and `step` is moved from below.
          PlacementChange change{actor, previous, step, std::move(ranges)};
          pending.push_back(change);
          result.push_back(std::move(change));
        }
        // Advances even when nothing was gained, since the next difference applies on top of this
        // one.
        previous = std::move(step);
        ++at;
      }
      type_rings_.insert_or_assign(actor, std::move(previous));
    }
  }
  // Set once two members were listed together; a later shrink to one member does not clear it
  // here.
  if (members_.size() >= 2) clustered_ = true;
  return result;
}

// Matches by value, and an unknown change is ignored. Afterwards lookups fall through to the next
// pending change or the current ring.
void PlacementView::retire(const PlacementChange& change) {
  const auto it = pending_.find(change.actor);
  if (it != pending_.end()) std::erase(it->second, change);
}

// The members and the current ring stay, so lookups go on. The next recompute finds no old ring
// and plans from one without this node, so that it gains again everything it replicates.
void PlacementView::plan_anew() {
  type_rings_.clear();
  pending_.clear();
}

// Several rows can share an address under different NodeIds, so all are scanned: an alive row
// beats a dead one, and among equal ranks the first met stays. The result may be dead or left, so
// callers that need an available node must check.
std::optional<NodeId> PlacementView::member_at(std::string_view address) const {
  const MemberRow* best = nullptr;
  for (const auto& [node, row] : members_) {
    if (node.address != address) continue;
    if (best == nullptr || status_rank(row.status) < status_rank(best->status)) best = &row;
  }
  if (best == nullptr) return std::nullopt;
  return best->node;
}

const Ring* PlacementView::type_ring(std::string_view actor) const {
  const auto it = type_rings_.find(actor);
  return it == type_rings_.end() ? nullptr : &it->second;
}

const std::vector<PlacementChange>& PlacementView::pending(std::string_view actor) const {
  // A shared empty list lets callers iterate over a type that has no entry.
  static const std::vector<PlacementChange> kNone;
  const auto it = pending_.find(actor);
  return it == pending_.end() ? kNone : it->second;
}

// Gathers once per type what a lookup needs, so that many points can be placed without repeating
// it. The entries point into the view's pending changes and the transfers' placements, so the
// placer must not be used after either changes.
TypePlacer::TypePlacer(const PlacementView& view, std::string_view actor, const HostedTypes& hosted,
                       const InboundTransfers& transfers)
    : view_(view) {
  if (!view.ring()) return;
  replicas_ = replica_count(hosted, actor, view.ring()->members().size());
  for (const PlacementChange& change : view.pending(actor)) {
    // A change without a running transfer holds no key in transit.
    if (const TypePlacement* placement = transfers.placement_of(change)) {
      arriving_.push_back(
          {placement, &change.previous, replica_count(hosted, actor, change.previous.members().size())});
    }
  }
}

std::vector<NodeId> TypePlacer::candidates(Point point) const {
  if (!view_.ring()) return {};
  // The same test, in the same oldest-first order, as transit_at and lookup_ring; the two must
  // stay in step or a point would be placed differently here than its key is by
  // placement_candidates.
  for (const Arriving& change : arriving_) {
    if (change.placement->is_short(point, [&](const NodeId& node) { return can_answer(view_, node); }) ||
        change.placement->awaits_owner(point, [&](const NodeId& node) { return is_available(view_, node); })) {
      // Uses the count worked out for the previous ring's size: a type on every node has 3
      // candidates on a previous ring of 3, though the current ring holds 4.
      return change.previous->replicas(point, change.replicas);
    }
  }
  return view_.ring()->replicas(point, replicas_);
}

// Cuts wherever the answer of candidates may change: at the points of the current and previous
// rings, and at the ring and ranges that the transit tests depend on. Leaving one out could put
// points with different candidates into one stretch.
void TypePlacer::cut(RingStretches& stretches) const {
  if (!view_.ring()) return;
  stretches.cut_at(*view_.ring());
  for (const Arriving& change : arriving_) {
    stretches.cut_at(*change.previous);
    stretches.cut_at(change.placement->ring);
    stretches.cut_at(change.placement->ranges);
  }
}

std::vector<NodeId> placement_candidates(const PlacementView& view, std::string_view actor,
                                         std::string_view key, const HostedTypes& hosted,
                                         const InboundTransfers& transfers) {
  // A pinned key has at most one candidate, given whatever its status; placement_owner answers
  // none when that member is unavailable.
  if (const auto address = pinned_address(key)) {
    std::optional<NodeId> node = view.member_at(*address);
    if (!node) return {};
    return {std::move(*node)};
  }
  const Point point = cached_key_point(actor, key);
  const Ring* ring = lookup_ring(view, actor, point, &transfers);
  if (ring == nullptr) return {};
  return ring->replicas(point, replica_count(hosted, actor, ring->members().size()));
}

std::optional<NodeId> placement_owner(const PlacementView& view, std::string_view actor,
                                      std::string_view key, const HostedTypes& hosted,
                                      const InboundTransfers& transfers) {
  if (const auto address = pinned_address(key)) return pinned_owner(view, *address);
  return owner_on_ring(view, actor, key, hosted, &transfers);
}

std::optional<NodeId> first_available(const PlacementView& view, const std::vector<NodeId>& candidates) {
  for (const NodeId& node : candidates) {
    if (is_available(view, node)) return node;
  }
  return std::nullopt;
}

// Ignores pending handoffs, so it can name nodes that have yet to receive the key, where
// placement_candidates would still give the previous replicas.
std::vector<NodeId> ring_candidates(const PlacementView& view, std::string_view actor,
                                    std::string_view key, const HostedTypes& hosted) {
  if (const auto address = pinned_address(key)) {
    std::optional<NodeId> node = view.member_at(*address);
    if (!node) return {};
    return {std::move(*node)};
  }
  if (!view.ring()) return {};
  return view.ring()->replicas(cached_key_point(actor, key),
                               replica_count(hosted, actor, view.ring()->members().size()));
}

bool ring_candidate_or_none(const PlacementView& view, std::string_view actor, std::string_view key,
                            const HostedTypes& hosted, const NodeId& node) {
  // Tells an empty candidate list from one without `node`, as both leave `found` empty. With
  // candidates A and B, asking for C answers false; with no ring, it answers true.
  bool listed = false;
  const std::optional<NodeId> found =
      first_ring_candidate(view, actor, key, hosted, [&](const NodeId& candidate) {
        listed = true;
        return candidate == node;
      });
  return !listed || found.has_value();
}

std::optional<NodeId> ring_owner(const PlacementView& view, std::string_view actor,
                                 std::string_view key, const HostedTypes& hosted) {
  if (const auto address = pinned_address(key)) return pinned_owner(view, *address);
  // Null transfers make lookup_ring skip the pending changes and use the current ring.
  return owner_on_ring(view, actor, key, hosted, nullptr);
}

// `placed` must be placement_owner's answer for the same key and the same state of the view;
// reusing it spares a second lookup.
std::optional<NodeId> ring_owner_from_placed(const PlacementView& view, std::string_view actor,
                                             std::string_view key, const HostedTypes& hosted,
                                             const std::optional<NodeId>& placed) {
  // Both look a pinned key up alike, and an unpinned one on the current
  // ring while nothing is pending.
  if (pinned_address(key) || view.pending(actor).empty()) return placed;
  return ring_owner(view, actor, key, hosted);
}

// Asks about this one change, whereas a lookup goes through the type's pending changes and stops
// at the first that lacks the key.
bool in_transit(const PlacementView& view, const InboundTransfers& transfers, const PlacementChange& change,
                std::string_view actor, std::string_view key) {
  return transit_at(view, transfers, change, cached_key_point(actor, key));
}

}  // namespace quorl
