// TypePlacement: one actor type's placement while the keys of the ranges a
// node gained in one membership step are still being pulled to it.
//
// The handoff service fills it; the placement view asks it whether a key is
// still short here (its copy not yet complete), in which case the key is
// routed by the ring before the step.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/membership/node_id.h"
#include "core/placement/point_range.h"
#include "core/placement/ring.h"

namespace quorl {

using NodeSet = std::set<NodeId, NodeIdLess>;

struct TypePlacement {
  std::string actor;
  // The ring before the step: its replicas of a point still hold its keys.
  Ring ring;
  // What this node replicates after the step and did not before.
  std::vector<PointRange> ranges;
  uint64_t transfer = 0;
  // The replica count the transfer assumes, at most the ring's member count.
  uint64_t replicas = 0;
  // How many of a point's previous replicas must be complete before this
  // node's copy of the point's keys counts as arrived.
  uint64_t threshold = 0;
  // Whether the previous ring lacks this node: it starts to host the type,
  // at its start or later.
  bool first = false;
  NodeSet sources;   // the nodes pulled from
  NodeSet finished;  // sources whose stream arrived whole
  NodeSet complete;  // finished sources that were not receiving the ranges themselves

  // The sources still to finish, in NodeId order.
  std::vector<NodeId> nodes() const;

  // Whether `point` lies in the gained ranges and fewer than `threshold` of
  // its previous replicas are complete (with no replica at all: whether the
  // threshold is not 0). On a first plan, also while a previous replica that
  // `live` holds able to answer is not complete: the node holds nothing of
  // its own, and the ring it pulls from lacks its earlier incarnation, whose
  // copy counted among a write's confirmations; in its place stands a node
  // that may never have held the key, so a threshold of the ring's replicas
  // can be met without the one copy left of a write.
  template <class Live>
  bool is_short(Point point, Live&& live) const {
    if (!any_contains(ranges, point)) return false;
    // Routing asks this of every key it sends into a gained range: the
    // previous replicas are counted as the ring walks them, without a list.
    uint64_t previous = 0;
    uint64_t arrived = 0;
    bool live_missing = false;
    ring.visit_replicas(point, replicas, [&](const NodeId& node) {
      ++previous;
      const bool done = complete.contains(node);
      arrived += done;
      live_missing = live_missing || (first && !done && live(node));
      return true;
    });
    if (previous == 0) return threshold != 0;
    return arrived < threshold || live_missing;
  }

  // Whether `point` lies in the gained ranges and its previous owner, the
  // first of its previous replicas that `available` holds able to own keys,
  // is a source that has not answered whole yet. A source answers only once
  // it sees this node as a member, so from then on it no longer takes this
  // node's keys for its own: waiting for it orders the keys' new owner after
  // the last answer of the previous one.
  template <class Available>
  bool awaits_owner(Point point, Available&& available) const {
    if (!any_contains(ranges, point)) return false;
    bool awaits = false;
    ring.visit_replicas(point, replicas, [&](const NodeId& node) {
      if (!available(node)) return true;
      awaits = sources.contains(node) && !finished.contains(node);
      return false;
    });
    return awaits;
  }
};

}  // namespace quorl
