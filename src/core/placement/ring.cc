#include "core/placement/ring.h"

#include <algorithm>
#include <utility>

namespace quorl {
namespace {

// The ring order, made total: two distinct nodes that the ring order holds
// equal (an absent and an empty address with the same incarnation) still get
// one fixed order, so that every node builds the same ring.
bool ring_before(const NodeId& a, const NodeId& b) {
  const auto order = compare_ring_order(a, b);
  return order != 0 ? order < 0 : compare_node_ids(a, b) < 0;
}

}  // namespace

Ring Ring::build(std::vector<NodeId> members, size_t count) {
  std::sort(members.begin(), members.end(), ring_before);
  members.erase(std::unique(members.begin(), members.end()), members.end());
  std::vector<std::pair<Point, uint32_t>> entries;
  entries.reserve(members.size() * count);
  for (uint32_t member = 0; member < members.size(); ++member) {
    for (const Point point : node_points(members[member], count)) entries.emplace_back(point, member);
  }
  // Member indices follow the ring order, so sorting the pairs puts equal
  // points in the ring order of their owners.
  std::sort(entries.begin(), entries.end());
  Ring ring;
  ring.members_ = std::move(members);
  ring.points_.reserve(entries.size());
  ring.owners_.reserve(entries.size());
  for (const auto& [point, member] : entries) {
    ring.points_.push_back(point);
    ring.owners_.push_back(member);
  }
  ring.buckets_.index(ring.points_);
  return ring;
}

bool Ring::has_member(const NodeId& node) const {
  const auto it = std::lower_bound(members_.begin(), members_.end(), node, ring_before);
  return it != members_.end() && *it == node;
}

Ring Ring::toggle(const NodeId& node, size_t count) const {
  const auto it = std::lower_bound(members_.begin(), members_.end(), node, ring_before);
  const auto position = static_cast<uint32_t>(it - members_.begin());
  Ring next;
  next.members_ = members_;
  if (it != members_.end() && *it == node) {
    next.members_.erase(next.members_.begin() + position);
    next.points_.reserve(points_.size());
    next.owners_.reserve(points_.size());
    for (size_t i = 0; i < points_.size(); ++i) {
      if (owners_[i] == position) continue;
      next.points_.push_back(points_[i]);
      next.owners_.push_back(owners_[i] > position ? owners_[i] - 1 : owners_[i]);
    }
    next.buckets_.index(next.points_);
    return next;
  }
  next.members_.insert(next.members_.begin() + position, node);
  const std::vector<Point> added = node_points(node, count);
  next.points_.reserve(points_.size() + added.size());
  next.owners_.reserve(points_.size() + added.size());
  size_t i = 0;
  size_t j = 0;
  while (i < points_.size() || j < added.size()) {
    // An existing point goes first when it is smaller, or equal and held by
    // a node before the new one in ring order.
    const bool existing_first =
        j == added.size() ||
        (i < points_.size() &&
         (points_[i] < added[j] || (points_[i] == added[j] && owners_[i] < position)));
    if (existing_first) {
      next.points_.push_back(points_[i]);
      next.owners_.push_back(owners_[i] >= position ? owners_[i] + 1 : owners_[i]);
      ++i;
    } else {
      next.points_.push_back(added[j]);
      next.owners_.push_back(position);
      ++j;
    }
  }
  next.buckets_.index(next.points_);
  return next;
}

size_t Ring::first_at_or_after(Point point) const {
  const size_t index = buckets_.first_at_or_after(points_, point);
  return index == points_.size() ? 0 : index;
}

std::vector<NodeId> Ring::replicas(Point point, size_t n) const {
  std::vector<NodeId> nodes;
  nodes.reserve(std::min(n, members_.size()));
  walk_from(first_at_or_after(point), n, [&](uint32_t member) {
    nodes.push_back(members_[member]);
    return true;
  });
  return nodes;
}

bool Ring::holds_index(size_t index, uint32_t member, size_t n) const {
  // Every point's walk reaches every member when n covers them all.
  if (n >= members_.size()) return true;
  bool held = false;
  walk_from(index, n, [&](uint32_t visited) {
    held = visited == member;
    return !held;
  });
  return held;
}

std::vector<PointRange> Ring::ranges(const NodeId& node, size_t n) const {
  std::vector<PointRange> ranges;
  const auto it = std::lower_bound(members_.begin(), members_.end(), node, ring_before);
  if (it == members_.end() || *it != node || n == 0) return ranges;
  const auto member = static_cast<uint32_t>(it - members_.begin());
  const size_t total = points_.size();

  std::vector<std::pair<size_t, size_t>> runs;  // [first, last] held indices
  for (size_t i = 0; i < total; ++i) {
    const bool continues = !runs.empty() && runs.back().second + 1 == i;
    // A point equal to the one before it has no keys of its own: it goes
    // with a run it follows, and starts none, whose range (p, p] would read
    // as the whole ring.
    const bool no_keys = i > 0 && points_[i] == points_[i - 1];
    if (no_keys ? !continues : !holds_index(i, member, n)) continue;
    if (continues) {
      runs.back().second = i;
    } else {
      runs.emplace_back(i, i);
    }
  }
  if (runs.size() >= 2 && runs.front().first == 0 && runs.back().second == total - 1) {
    const std::pair<size_t, size_t> wrapping{runs.back().first, runs.front().second};
    runs.pop_back();
    runs.front() = wrapping;
  }
  ranges.reserve(runs.size());
  for (const auto& [first, last] : runs) {
    ranges.push_back({points_[(first + total - 1) % total], points_[last]});
  }
  return ranges;
}

std::vector<NodeId> Ring::changes(const Ring& before, const Ring& after) {
  std::vector<NodeId> changed;
  for (const NodeId& node : after.members_) {
    if (!before.has_member(node)) changed.push_back(node);
  }
  for (const NodeId& node : before.members_) {
    if (!after.has_member(node)) changed.push_back(node);
  }
  return changed;
}

std::vector<PointRange> ranges_gained(const Ring& before, size_t before_n, const Ring& after, size_t after_n,
                                      const NodeId& node) {
  return intervals_to_ranges(subtract_intervals(normalize_ranges(after.ranges(node, after_n)),
                                                normalize_ranges(before.ranges(node, before_n))));
}

}  // namespace quorl
