// Ring: one actor type's placement ring, a consistent-hash ring of 64-bit
// points on which every node that hosts the type holds the same number of
// points (128 on every node).
//
// A key's replicas are the first distinct nodes met clockwise from the key's
// point, the first of them its owner. Every node builds its rings itself from
// the members it knows, so everything here is a pure function of the member
// set and the count: equal points are broken by the ring order of their
// owners, and a ring does not depend on the order its members came in.
//
// A ring is an immutable value: toggling a node gives a new ring.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/membership/node_id.h"
#include "core/placement/point_buckets.h"
#include "core/placement/point_range.h"
#include "core/placement/ring_point.h"

namespace quorl {

class Ring {
 public:
  Ring() = default;

  // The ring of `members` (duplicates count once) with `count` points each.
  static Ring build(std::vector<NodeId> members, size_t count);

  // The members in ring order.
  const std::vector<NodeId>& members() const { return members_; }
  // Every point, ascending; equal points are allowed.
  const std::vector<Point>& points() const { return points_; }
  // The node that holds points()[index].
  const NodeId& owner(size_t index) const { return members_[owners_[index]]; }

  bool has_member(const NodeId& node) const;

  // The ring with `node` and its `count` points added, or, when it is a
  // member already, the ring without it.
  Ring toggle(const NodeId& node, size_t count) const;

  // Up to n distinct nodes clockwise from `point`, the owner first. A key
  // whose point equals a node's point belongs to that node.
  std::vector<NodeId> replicas(Point point, size_t n) const;

  // Calls visit(node) for each node that replicas() lists, in its order,
  // until visit returns false; allocates nothing for n up to 16, so that
  // routing can find an owner without building the list.
  template <class Visit>
  void visit_replicas(Point point, size_t n, Visit&& visit) const {
    walk_from(first_at_or_after(point), n,
              [&](uint32_t member) { return visit(members_[member]); });
  }

  // The ranges whose keys have `node` among their n replicas, in point order
  // but for a range that wraps, which comes first.
  std::vector<PointRange> ranges(const NodeId& node, size_t n) const;

  // The nodes that change from `before` to `after`, in the order a change
  // steps through them one at a time: joining nodes first, then leaving
  // ones, each group in ring order. The caller builds each step's ring as it
  // goes, so that no more than a few rings are held at once.
  static std::vector<NodeId> changes(const Ring& before, const Ring& after);

  // Equal members, points and owners (the index follows from the points).
  friend bool operator==(const Ring& a, const Ring& b) {
    return a.members_ == b.members_ && a.points_ == b.points_ && a.owners_ == b.owners_;
  }

 private:
  // Walks over rings of at most this many members mark what they took in
  // the bits of one word; walks that want at most kScannedWalk nodes scan
  // what they took; longer ones keep a mark per member.
  static constexpr size_t kMaskedMembers = 64;
  static constexpr size_t kScannedWalk = 16;

  // Calls `visit(member index)` for each distinct owner clockwise from the
  // point at `start`, at most `limit` of them, until `visit` returns false.
  template <class Visit>
  void walk_from(size_t start, size_t limit, Visit&& visit) const {
    limit = std::min(limit, members_.size());
    if (points_.empty() || limit == 0) return;
    if (members_.size() <= kMaskedMembers) {
      uint64_t taken = 0;
      walk_distinct(start, limit, visit, [&](uint32_t member) {
        const uint64_t bit = uint64_t{1} << member;
        const bool fresh = (taken & bit) == 0;
        taken |= bit;
        return fresh;
      });
    } else if (limit <= kScannedWalk) {
      std::array<uint32_t, kScannedWalk> taken;
      size_t count = 0;
      walk_distinct(start, limit, visit, [&](uint32_t member) {
        if (std::find(taken.begin(), taken.begin() + count, member) != taken.begin() + count) {
          return false;
        }
        taken[count++] = member;
        return true;
      });
    } else {
      std::vector<bool> taken(members_.size());
      walk_distinct(start, limit, visit, [&](uint32_t member) {
        const bool fresh = !taken[member];
        taken[member] = true;
        return fresh;
      });
    }
  }

  // The walk itself; `take(member)` marks a member and says whether it is new.
  template <class Visit, class Take>
  void walk_distinct(size_t start, size_t limit, Visit& visit, Take&& take) const {
    const size_t total = points_.size();
    size_t taken = 0;
    for (size_t step = 0; step < total && taken < limit; ++step) {
      size_t index = start + step;
      if (index >= total) index -= total;
      const uint32_t member = owners_[index];
      if (!take(member)) continue;
      ++taken;
      if (!visit(member)) return;
    }
  }

  size_t first_at_or_after(Point point) const;
  bool holds_index(size_t index, uint32_t member, size_t n) const;

  std::vector<NodeId> members_;
  std::vector<Point> points_;
  std::vector<uint32_t> owners_;  // index into members_ of each point's node
  PointBuckets buckets_;  // over points_
};

// The ranges `node` replicates on `after` with `after_n` replicas and did
// not on `before` with `before_n`: a type's replica count is capped by the
// size of each ring.
std::vector<PointRange> ranges_gained(const Ring& before, size_t before_n, const Ring& after, size_t after_n,
                                      const NodeId& node);

}  // namespace quorl
