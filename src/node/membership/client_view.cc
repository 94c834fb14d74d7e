#include "node/membership/client_view.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace quorl {
namespace {

using Statuses = std::map<NodeId, MemberStatus, NodeIdLess>;

Statuses statuses_of(const std::vector<MemberRow>& rows) {
  Statuses statuses;
  for (const MemberRow& row : rows) statuses.emplace(row.node, row.status);
  return statuses;
}

}  // namespace

ClientView::ClientView(std::vector<std::string> seeds, NodeId node, uint64_t random)
    : seeds_(std::move(seeds)), node_(std::move(node)), rng_(Xorshift64::seeded(random)) {}

std::vector<MemberRow> ClientView::members() const {
  std::vector<MemberRow> rows = roster_;
  for (MemberRow& row : rows) {
    if (gone_.contains(row.node)) row.status = MemberStatus::dead;
  }
  return rows;
}

std::optional<uint64_t> ClientView::incarnation_of(const NodeId& node) const {
  const auto found = incarnations_.find(node);
  if (found == incarnations_.end()) return std::nullopt;
  return found->second;
}

bool ClientView::held_dead(const NodeId& node, uint64_t incarnation) const {
  const auto found = held_dead_at_.find(node);
  return found != held_dead_at_.end() && found->second >= incarnation;
}

void ClientView::note_held_dead(const NodeId& node, uint64_t incarnation) {
  uint64_t& held = held_dead_at_.try_emplace(node, incarnation).first->second;
  held = std::max(held, incarnation);
}

std::vector<OutgoingMessage> ClientView::take_outgoing() { return std::exchange(outbox_, {}); }

bool ClientView::take_changed() { return std::exchange(changed_, false); }

std::vector<MemberChange> ClientView::take_events() { return std::exchange(events_, {}); }

MsgResult<void> ClientView::receive(ByteView payload, double) {
  QUORL_ASSIGN_OR_RETURN(const MembershipMessage message, read_membership_message(payload));
  // A node that has not joined knows too little of the cluster to follow.
  const auto* reply = std::get_if<SyncReply>(&message.body);
  if (reply != nullptr && !reply->joining) {
    apply_reply(sender_node(message.sender), reply->records);
  }
  return {};
}

void ClientView::contact(const NodeId& node, double) {
  const auto row = std::find_if(roster_.begin(), roster_.end(),
                                [&](const MemberRow& r) { return r.node == node; });
  if (row == roster_.end() || row->status == MemberStatus::dead) return;
  // A member listed leaving closes its connections as its leave ends: it is
  // not unreachable, and stays leaving until a table lists it left, or dead
  // once the cluster holds it so.
  const bool newly_gone = !departed_.contains(node) && gone_.insert(node).second;
  if (newly_gone) {
    events_.push_back({node, MemberStatus::dead, row->status, true});
    changed_ = true;
  }
  const bool unconfirmed = unconfirmed_.try_emplace(node, incarnations_.at(node)).second;
  // The client has no failure detector that would settle the matter later:
  // a live member's table does, at once. It also lists who took the keys
  // over, or runs at the address now.
  if (newly_gone || unconfirmed) send_sync(table_source());
}

bool ClientView::passes_asks_on(const NodeId& node) const {
  return unconfirmed_.contains(node) || departed_.contains(node);
}

void ClientView::roster_lookup(const NodeId& node) {
  const bool listed = std::any_of(roster_.begin(), roster_.end(),
                                  [&](const MemberRow& r) { return r.node == node; });
  if (listed) send_sync(node);
}

void ClientView::request_table() {
  send_sync(table_source());
  replied_ = false;
  for (const NodeId& node : gone_) send_sync(node);
}

Recipient ClientView::table_source() {
  std::vector<NodeId> alive;
  for (const MemberRow& row : members()) {
    if (row.status == MemberStatus::alive) alive.push_back(row.node);
  }
  const uint64_t x = rng_.next();
  if (replied_ && !alive.empty()) return alive[x % alive.size()];
  return seeds_[x % seeds_.size()];
}

void ClientView::send_sync(const Recipient& to) {
  outbox_.push_back({to, MembershipMessage{node_, Sync{}}});
}

void ClientView::apply_reply(const NodeId& sender, const std::vector<Record>& records) {
  const std::vector<MemberRow> old_rows = members();
  // A node this client could not reach shows dead in `old_rows`: its change
  // is from that view, not from the cluster's verdict.
  const std::set<NodeId, NodeIdLess> unreached = gone_;
  replied_ = true;
  gone_.erase(sender);

  std::vector<MemberRow> roster;
  incarnations_.clear();
  std::set<NodeId, NodeIdLess> departed;
  for (const Record& record : records) {
    // A member that leaves never comes back at that incarnation: a table
    // that lags behind the one that listed it leaving does not undo that.
    if (record.status == MemberStatus::leaving || departed_.contains(record.node)) departed.insert(record.node);
    if (record.status == MemberStatus::left) continue;
    // Nor does it show the member alive again: the member departs once this
    // client said it knows, and what the client sent it after would be lost.
    const bool lags = departed.contains(record.node) &&
                      (record.status == MemberStatus::alive || record.status == MemberStatus::suspect);
    roster.push_back({record.node, record.types, lags ? MemberStatus::leaving : record.status});
    incarnations_.emplace(record.node, record.incarnation);
    if (record.status == MemberStatus::dead) note_held_dead(record.node, record.incarnation);
  }
  departed_ = std::move(departed);
  std::erase_if(told_leaving_, [&](const NodeId& node) { return !departed_.contains(node); });
  for (const Record& record : records) {
    if (record.status == MemberStatus::leaving && told_leaving_.insert(record.node).second) {
      outbox_.push_back({record.node, MembershipMessage{node_, Sync{{record}}}});
    }
  }
  // The asks of an unreached node that neither left nor answered fail now,
  // as sent to a node held dead at the incarnation it had then.
  for (const auto& [node, incarnation] : unconfirmed_) {
    if (node != sender && !departed_.contains(node)) note_held_dead(node, incarnation);
  }
  unconfirmed_.clear();
  std::erase_if(held_dead_at_, [&](const auto& held) { return !incarnations_.contains(held.first); });
  const Statuses listed = statuses_of(roster);
  std::erase_if(gone_, [&](const NodeId& node) {
    const auto it = listed.find(node);
    return it == listed.end() || it->second == MemberStatus::dead;
  });
  roster_ = std::move(roster);

  const std::vector<MemberRow> new_rows = members();
  const Statuses before = statuses_of(old_rows);
  const Statuses after = statuses_of(new_rows);
  for (const MemberRow& row : new_rows) {
    const auto it = before.find(row.node);
    if (it == before.end()) {
      events_.push_back({row.node, row.status, std::nullopt});
    } else if (it->second != row.status) {
      events_.push_back({row.node, row.status, it->second, unreached.contains(row.node)});
    }
  }
  for (const MemberRow& row : old_rows) {
    if (!after.contains(row.node)) {
      events_.push_back({row.node, MemberStatus::left, row.status, unreached.contains(row.node)});
    }
  }
  joined_ = true;
  changed_ = true;
}

}  // namespace quorl
