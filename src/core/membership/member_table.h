// MemberTable: what one cluster member knows of every node.
//
// One Record per node with the membership time at which it was last stored,
// and the status changes not yet reported. The table decides which of two
// records about one node wins, refutes what others say about this node, and
// ages suspect, dead and left members. It reads no clock: every operation
// that depends on time takes `now`, the membership clock in seconds. It sends
// nothing: operations return the records that changed, and the membership
// driver broadcasts them and updates the overlay from them.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "core/membership/member_record.h"
#include "core/membership/node_id.h"

namespace quorl {

class MemberTable {
 public:
  struct Entry {
    Record record;
    double since = 0;  // membership time at which the record was last stored
  };
  // Keyed by data that peers send, so ordered rather than hashed; the order
  // is also the table's iteration order.
  using Entries = std::map<NodeId, Entry, NodeIdLess>;

  // A left member is forgotten this long after its left record was stored.
  static constexpr double kForgetLeftAfter = 60.0;

  // Holds the own record {own, incarnation 0, alive, types}, stored at 0.0.
  // Without `remove_after`, dead members are never turned left.
  MemberTable(NodeId own, TypeNames types, double dead_after, std::optional<double> remove_after);

  // Writes `record` unconditionally and notes a status change.
  void store(Record record, double now);

  // Merges a record received from another member; returns the record that
  // changed the table (the own record when it refutes a suspicion), or none.
  std::optional<Record> apply(Record record, double now);

  // Applies a joining node's own record, then marks left every other
  // incarnation known at its address; returns what changed, the joiner first.
  std::vector<Record> retire_incarnations(Record record, double now);
  // Marks left every incarnation known at the address of `node` but `node`
  // itself; returns those that changed.
  std::vector<Record> retire_other_incarnations(const NodeId& node, double now);

  // Adds hosted types to the own record; none when no name is new.
  std::optional<Record> add_types(const TypeNames& types, double now);

  // Stores the own record with `status` (leaving, then left) and returns it.
  Record set_status(MemberStatus status, double now);
  // Stores the own record at the next incarnation and returns it: a refutation
  // of what the others may say of this node before they say it.
  Record raise_incarnation(double now);

  // Ages the table: suspects become dead after dead_after, the dead become
  // left once more than half of the members that have not left are alive
  // and have been so at every expire for remove_after since they died, and
  // left members are forgotten after 60 s (never the own record). Returns
  // the records whose status changed.
  std::vector<Record> expire(double now);

  const NodeId& own() const { return own_; }
  const Record& own_record() const { return entries_.at(own_).record; }
  // The stored record of `node`, or null.
  const Record* record(const NodeId& node) const;
  const Entries& entries() const { return entries_; }

  // The unreported status changes, oldest first; leaves none behind.
  std::vector<MemberChange> take_changes();

 private:
  std::optional<double> remove_after_;
  // The last expire that found at most half of the members alive: a member
  // cut off from the others holds them dead, and its verdicts count only
  // from the moment it hears from most of them again, so that those it has
  // not heard from yet have time to answer.
  double unsettled_at_ = 0;
  std::vector<MemberChange> changes_;
  NodeId own_;
  Entries entries_;
  double dead_after_;
};

}  // namespace quorl
