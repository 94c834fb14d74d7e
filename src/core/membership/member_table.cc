/*
 * Merges records about nodes into one table and ages them by the time the caller passes in. After
 * construction every record is written by store, which also queues the status changes that
 * take_changes hands out. Records from others come through apply, which first checks supersedes
 * and answers claims about this node; updates of the own record and expire call store directly.
 * The own entry must always exist, because own_record looks it up without a fallback, so expire
 * never erases it.
 */
#include "core/membership/member_table.h"

#include <algorithm>
#include <utility>

#include "core/base/saturating.h"

namespace quorl {
namespace {

bool is_left(const Record& record) { return record.status == MemberStatus::left; }

// Whether `incoming` supersedes `stored`, two records of one node: a left
// record is never replaced by one that is not left and replaces any other;
// otherwise the higher incarnation wins, and within one incarnation the
// strictly greater status.
bool supersedes(const Record& incoming, const Record& stored) {
  // Left at incarnation 0 beats alive at 7; suspect at 3 beats alive at 3 but loses to alive at 4.
  // A repeat of the stored record does not supersede it.
  if (is_left(incoming) != is_left(stored)) return is_left(incoming);
  if (incoming.incarnation != stored.incarnation) return incoming.incarnation > stored.incarnation;
  return incoming.status > stored.status;
}

}  // namespace

MemberTable::MemberTable(NodeId own, TypeNames types, double dead_after,
                         std::optional<double> remove_after)
    : remove_after_(remove_after), own_(std::move(own)), dead_after_(dead_after) {
  // Inserted directly, not through store, so the node's own start is not queued as a change.
  entries_.emplace(own_, Entry{Record{own_, 0, MemberStatus::alive, std::move(types)}, 0.0});
}

void MemberTable::store(Record record, double now) {
  const auto it = entries_.find(record.node);
  if (it == entries_.end()) {
    // A node first heard of as left is kept without a report, as it was never reported present.
    if (!is_left(record)) changes_.push_back({record.node, record.status, std::nullopt});
    NodeId node = record.node;
    entries_.emplace(std::move(node), Entry{std::move(record), now});
    return;
  }
  if (it->second.record.status != record.status) {
    changes_.push_back({record.node, record.status, it->second.record.status});
  }
  // The time restarts even when the status is unchanged: a suspect stored again at a higher
  // incarnation gets a full dead_after_ once more.
  it->second = Entry{std::move(record), now};
}

std::optional<Record> MemberTable::apply(Record record, double now) {
  const Record* stored = this->record(record.node);
  if (stored != nullptr && !supersedes(record, *stored)) return std::nullopt;
  if (record.node == own_) {
    switch (record.status) {
      case MemberStatus::alive:
      case MemberStatus::leaving:
        // This node is the only authority on these two statuses of itself.
        return std::nullopt;
      case MemberStatus::suspect:
      case MemberStatus::dead: {
        // Refute: the same own record at a higher incarnation. The counter
        // came from a peer, so it saturates rather than wrapping to 0.
        Record refuted = own_record();
        // A suspicion at incarnation 5 is answered at 6, with the own status and types kept, and
        // so outranks it.
        refuted.incarnation = sat_add(record.incarnation, uint64_t{1});
        store(refuted, now);
        return refuted;
      }
      // Left cannot be refuted, since no incarnation beats it, so it is stored like a record of
      // any other node.
      case MemberStatus::left:
        break;
    }
  }
  store(record, now);
  return record;
}

std::vector<Record> MemberTable::retire_incarnations(Record record, double now) {
  // Copied before record is moved into apply, as the second step still needs it.
  const NodeId node = record.node;
  std::vector<Record> changed;
  if (auto applied = apply(std::move(record), now)) changed.push_back(std::move(*applied));
  for (Record& retired : retire_other_incarnations(node, now)) changed.push_back(std::move(retired));
  return changed;
}

std::vector<Record> MemberTable::retire_other_incarnations(const NodeId& node, double now) {
  // Collected first and applied afterwards, so that the table is not written while it is being
  // walked.
  std::vector<Record> retired;
  for (const auto& [other, entry] : entries_) {
    if (other.address == node.address && other.incarnation != node.incarnation) {
      Record copy = entry.record;
      copy.status = MemberStatus::left;
      retired.push_back(std::move(copy));
    }
  }
  std::vector<Record> changed;
  for (Record& copy : retired) {
    if (auto applied = apply(std::move(copy), now)) changed.push_back(std::move(*applied));
  }
  return changed;
}

std::optional<Record> MemberTable::add_types(const TypeNames& types, double now) {
  const Record& own = own_record();
  if (std::includes(own.types.begin(), own.types.end(), types.begin(), types.end())) {
    return std::nullopt;
  }
  Record updated = own;
  // Without the raise, the other members would refuse the record: at equal incarnation and status
  // it does not supersede theirs, and the new types would be lost.
  updated.incarnation = sat_add(updated.incarnation, uint64_t{1});
  updated.types.insert(types.begin(), types.end());
  store(updated, now);
  return updated;
}

Record MemberTable::set_status(MemberStatus status, double now) {
  Record updated = own_record();
  // The incarnation stays, so others accept only a move to a greater status, such as alive to
  // leaving.
  updated.status = status;
  store(updated, now);
  return updated;
}

Record MemberTable::raise_incarnation(double now) {
  Record raised = own_record();
  raised.incarnation = sat_add(raised.incarnation, uint64_t{1});
  store(raised, now);
  return raised;
}

std::vector<Record> MemberTable::expire(double now) {
  size_t left = 0;
  size_t alive = 0;
  for (const auto& [node, entry] : entries_) {
    left += entry.record.status == MemberStatus::left;
    alive += entry.record.status == MemberStatus::alive;
  }
  const size_t not_left = entries_.size() - left;
  // Of 5 entries with 1 left, 4 count: 2 alive is not enough (4 > 4 fails), 3 alive is.
  const bool settled = 2 * alive > not_left;
  if (!settled) unsettled_at_ = now;

  std::vector<Record> changed;
  std::vector<NodeId> forgotten;
  for (const auto& [node, entry] : entries_) {
    const double age = now - entry.since;
    switch (entry.record.status) {
      case MemberStatus::suspect:
        if (age >= dead_after_) {
          changed.push_back(entry.record);
          changed.back().status = MemberStatus::dead;
        }
        break;
      case MemberStatus::dead:
        // With remove_after_ at 60, a member dead since 100 turns left at 190, not 160, if the
        // last unsettled expire was at 130.
        if (settled && remove_after_ &&
            now - std::max(entry.since, unsettled_at_) >= *remove_after_) {
          changed.push_back(entry.record);
          changed.back().status = MemberStatus::left;
        }
        break;
      case MemberStatus::left:
        if (age >= kForgetLeftAfter && node != own_) forgotten.push_back(node);
        break;
      case MemberStatus::alive:
      case MemberStatus::leaving:
        break;
    }
  }
  for (const NodeId& node : forgotten) entries_.erase(node);
  // Storing restarts each time, so a suspect that turns dead here waits from now on, and no record
  // moves two statuses in one call.
  for (const Record& record : changed) store(record, now);
  return changed;
}

const Record* MemberTable::record(const NodeId& node) const {
  const auto it = entries_.find(node);
  return it == entries_.end() ? nullptr : &it->second.record;
}

std::vector<MemberChange> MemberTable::take_changes() { return std::exchange(changes_, {}); }

}  // namespace quorl
