// PlacementView: which nodes hold a key, as this node sees the membership.
//
// One ring holds 128 points for every member the membership lists, whatever
// types it hosts; each hosted type is planned on a copy of it. When the
// membership changes, every hosted type steps from the ring it was last
// planned against to the new one, one node at a time, and each step in which
// this node starts to replicate ranges it did not is a PlacementChange for
// the handoff service. Only the rings of those steps are kept; joins that
// cannot give this node ranges are taken together, so that a change of many
// members holds memory linear in the members. A type this node starts to
// host, at its start or later, steps from the ring without this node: it
// pulls every range it replicates from their holders before it counts as
// their replica, since a node restarted under a new incarnation has lost
// what it held. Until the handoff of a change has brought a key's range in,
// the key is still routed by the change's previous ring.
//
// A node out of contact for so long that the others may have removed it
// plans its types anew, as at its start.
//
// A key's candidates are the first distinct nodes clockwise from its point,
// as many as the type's replica count (every node when it has none); its
// owner is the first candidate that is alive or suspect. A pinned key
// ("@host:port/rest") is held by the member at its address alone.
//
// The view belongs to the node task and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/membership/node_id.h"
#include "core/placement/pinned_key.h"
#include "core/placement/point_range.h"
#include "core/placement/ring.h"
#include "core/placement/ring_stretches.h"
#include "core/placement/type_placement.h"
#include "node/membership/membership.h"
#include "node/placement/key_points.h"

namespace quorl {

// The actor types this node hosts, with their replica counts; a type whose
// name the host could not resolve has none, and is placed on every node of
// the ring like a type the table does not hold.
using HostedTypes = std::map<std::string, std::optional<uint64_t>, std::less<>>;

// One step of a type's ring, in which this node gained the ranges.
struct PlacementChange {
  std::string actor;
  Ring previous;
  Ring next;
  // Never empty.
  std::vector<PointRange> ranges;

  friend bool operator==(const PlacementChange&, const PlacementChange&) = default;
};

// The handoff service's inbound transfers, as the placement view asks them.
class InboundTransfers {
 public:
  virtual ~InboundTransfers() = default;
  // The placement of the first inbound transfer that `change` started, or
  // null when none runs.
  virtual const TypePlacement* placement_of(const PlacementChange& change) const = 0;
};

class PlacementView {
 public:
  static constexpr size_t kPointsPerMember = 128;
  using Members = std::map<NodeId, MemberRow, NodeIdLess>;

  // `local` is none on a Client's node, which plans nothing.
  explicit PlacementView(std::optional<NodeId> local);

  // Takes the member rows of a membership change and plans every hosted
  // type on the new ring; returns the new changes, by type name, then in
  // step order.
  std::vector<PlacementChange> recompute(const std::vector<MemberRow>& rows,
                                         const HostedTypes& hosted);

  // Forgets every pending change equal to one the handoff service finished.
  void retire(const PlacementChange& change);

  // Forgets how each type was planned: the next recompute plans every
  // hosted type as at its start, from the ring without this node, so that
  // this node pulls every range it replicates again.
  void plan_anew();

  // The member at `address` with the best status (alive, suspect, leaving,
  // dead, left), the first in NodeId order among equals; none when no
  // member has that address.
  std::optional<NodeId> member_at(std::string_view address) const;

  const std::optional<Ring>& ring() const { return ring_; }
  const Members& members() const { return members_; }
  bool clustered() const { return clustered_; }
  // The ring `actor` was last planned against, or null.
  const Ring* type_ring(std::string_view actor) const;
  // The changes of `actor` not yet retired, oldest first.
  const std::vector<PlacementChange>& pending(std::string_view actor) const;

 private:
  // Whether `node` joining `ring`, after `joined_before` other joins taken
  // with it, cannot give this node ranges.
  bool gains_nothing(const Ring& ring, const NodeId& node, size_t joined_before,
                     const HostedTypes& hosted, std::string_view actor) const;
  // `ring` with changed[from, to) joined, built at once.
  static Ring with_joined(const Ring& ring, const std::vector<NodeId>& changed, size_t from,
                          size_t to);

  std::optional<NodeId> local_;
  std::optional<Ring> ring_;
  std::map<std::string, Ring, std::less<>> type_rings_;
  std::map<std::string, std::vector<PlacementChange>, std::less<>> pending_;
  Members members_;
  bool clustered_ = false;
};

// One type's placement for a pass over many of its keys: what
// placement_candidates looks up for each key (the type's pending changes,
// their transfers, its replica counts), looked up once. It holds as long as
// the view and the transfers do not change.
class TypePlacer {
 public:
  TypePlacer(const PlacementView& view, std::string_view actor, const HostedTypes& hosted,
             const InboundTransfers& transfers);

  // As placement_candidates, for a key that is not pinned, at its point.
  std::vector<NodeId> candidates(Point point) const;
  // Cuts `stretches` wherever candidates() may change.
  void cut(RingStretches& stretches) const;

 private:
  // A pending change whose transfer runs.
  struct Arriving {
    const TypePlacement* placement;
    const Ring* previous;
    size_t replicas;  // on `previous`
  };

  const PlacementView& view_;
  std::vector<Arriving> arriving_;  // in the pending changes' order
  size_t replicas_ = 0;             // on the view's ring
};

// The nodes that hold `key` of `actor`, owner first.
std::vector<NodeId> placement_candidates(const PlacementView& view, std::string_view actor,
                                         std::string_view key, const HostedTypes& hosted,
                                         const InboundTransfers& transfers);

// The first candidate that is alive or suspect.
std::optional<NodeId> placement_owner(const PlacementView& view, std::string_view actor,
                                      std::string_view key, const HostedTypes& hosted,
                                      const InboundTransfers& transfers);

// The owner among a key's candidates, as placement_candidates lists them:
// the first that is alive or suspect.
std::optional<NodeId> first_available(const PlacementView& view, const std::vector<NodeId>& candidates);

// As placement_candidates, on the current ring alone, with no key in transit.
std::vector<NodeId> ring_candidates(const PlacementView& view, std::string_view actor,
                                    std::string_view key, const HostedTypes& hosted);

// A type's replica count on a ring of `nodes` nodes.
size_t replica_count(const HostedTypes& hosted, std::string_view actor, size_t nodes);

// The first of ring_candidates for which `take(node)` is true, found without
// building the list: routing asks this of every request it takes.
template <class Take>
std::optional<NodeId> first_ring_candidate(const PlacementView& view, std::string_view actor,
                                           std::string_view key, const HostedTypes& hosted, Take&& take) {
  if (const auto address = pinned_address(key)) {
    std::optional<NodeId> node = view.member_at(*address);
    if (node && !take(*node)) return std::nullopt;
    return node;
  }
  std::optional<NodeId> found;
  if (!view.ring()) return found;
  view.ring()->visit_replicas(cached_key_point(actor, key),
                              replica_count(hosted, actor, view.ring()->members().size()),
                              [&](const NodeId& node) {
                                if (!take(node)) return true;
                                found = node;
                                return false;
                              });
  return found;
}

// Whether ring_candidates lists `node`, or lists no node at all; built
// without the list, as a replica checks this for every request it takes.
bool ring_candidate_or_none(const PlacementView& view, std::string_view actor, std::string_view key,
                            const HostedTypes& hosted, const NodeId& node);

// As placement_owner, on the current ring alone, with no key in transit.
std::optional<NodeId> ring_owner(const PlacementView& view, std::string_view actor,
                                 std::string_view key, const HostedTypes& hosted);
// ring_owner, given the key's placement_owner `placed`: the same owner unless
// a change of the type's placement is pending, which is when it looks again.
std::optional<NodeId> ring_owner_from_placed(const PlacementView& view, std::string_view actor,
                                             std::string_view key, const HostedTypes& hosted,
                                             const std::optional<NodeId>& placed);

// Whether `key` still belongs to the previous ring of `change`: its range is
// being handed in, and too few of its previous replicas, or not yet its
// previous owner, have delivered it.
bool in_transit(const PlacementView& view, const InboundTransfers& transfers, const PlacementChange& change,
                std::string_view actor, std::string_view key);

}  // namespace quorl
