/*
 * Turns received membership messages and timer calls into changes of the member table, the overlay
 * and the broadcast tree, and queues what has to be sent in outbox_ until take_outgoing hands it
 * over. A message goes through receive to apply, which takes the sender's own record first, then
 * acts on the body, and last lets check_self decide whether this node has joined or been evicted.
 * Changed records pass through on_records_changed, which broadcasts them and updates overlay,
 * contact times and changed_. Overlay effects come back through sync_peers, which keeps the
 * broadcast peers in step with the overlay's neighbours.
 */
#include "node/membership/gossip_membership.h"

#include <algorithm>
#include <utility>

#include "core/base/overloaded.h"
#include "net/wire/handshake.h"

namespace quorl {
namespace {

// A leaving member is not down: it still counts as present until its record says left.
bool is_down(MemberStatus status) {
  return status == MemberStatus::suspect || status == MemberStatus::dead ||
         status == MemberStatus::left;
}

// Unlike is_down this excludes left, so a departure is never held back in apply_records as a
// doubtful word about a member.
bool is_accusation(MemberStatus status) {
  return status == MemberStatus::suspect || status == MemberStatus::dead;
}

// A member's table holds its own record; the word of an accusation that a
// member passes to its subject holds only that subject's.
bool whole_table(const std::vector<Record>& records, const NodeId& sender) {
  return std::any_of(records.begin(), records.end(), [&](const Record& record) { return record.node == sender; });
}

}  // namespace

// Members are initialised in the order the class declares them, so table_, overlay_ and broadcast_
// copy local before local_ moves it away. Declaring local_ ahead of them would hand them a
// moved-from id.
GossipMembership::GossipMembership(NodeId local, TypeNames types, std::vector<std::string> seeds,
                                   const MembershipTimings& timings, OverlaySizes sizes,
                                   uint64_t overlay_random, uint64_t pick_random)
    : table_(local, std::move(types), timings.dead_after.as_seconds(),
             timings.remove_after ? std::optional<double>(timings.remove_after->as_seconds())
                                  : std::nullopt),
      overlay_(local, sizes, overlay_random),
      broadcast_(local, timings.graft_after.as_seconds()),
      seeds_(std::move(seeds)),
      local_(std::move(local)),
      suspect_after_(timings.suspect_after.as_seconds()),
      heartbeat_(timings.heartbeat.as_seconds()),
      rng_(Xorshift64::seeded(pick_random)) {
  // Reads local_, since the parameter was moved from above. A node left with no seeds has nobody
  // to wait for and starts out joined.
  if (local_.address) std::erase(seeds_, *local_.address);
  joined_ = seeds_.empty();
}

std::vector<MemberRow> GossipMembership::members() const {
  std::vector<MemberRow> rows;
  for (const auto& [node, entry] : table_.entries()) {
    const Record& record = entry.record;
    if (record.status != MemberStatus::left) rows.push_back({node, record.types, record.status});
  }
  return rows;
}

// Suspect and leaving members still count as live; an unknown node does not.
bool GossipMembership::is_live_member(const NodeId& node) const {
  const auto found = table_.entries().find(node);
  if (found == table_.entries().end()) return false;
  const MemberStatus status = found->second.record.status;
  return status != MemberStatus::left && status != MemberStatus::dead;
}

bool GossipMembership::passes_asks_on(const NodeId& node) const {
  const Record* record = table_.record(node);
  return record != nullptr && record->status == MemberStatus::leaving;
}

bool GossipMembership::left(const NodeId& node) const {
  const Record* record = table_.record(node);
  return record != nullptr && record->status == MemberStatus::left;
}

std::optional<uint64_t> GossipMembership::incarnation_of(const NodeId& node) const {
  const Record* record = table_.record(node);
  if (record == nullptr) return std::nullopt;
  return record->incarnation;
}

// Incarnations up to the highest one held dead are covered: with 4 stored, 3 and 4 give true and 5
// gives false.
bool GossipMembership::held_dead(const NodeId& node, uint64_t incarnation) const {
  const auto found = held_dead_at_.find(node);
  return found != held_dead_at_.end() && found->second >= incarnation;
}

void GossipMembership::stopped(double now) {
  const Record& own = table_.own_record();
  if (!joined_ || own.status == MemberStatus::left) return;
  // The mark is taken before raise_incarnation runs, so it covers the incarnation that stopped and
  // not the one that follows it. std::max keeps a higher mark set earlier by another member's
  // word.
  held_dead_through_ = std::max(held_dead_through_.value_or(0), own.incarnation);
  on_records_changed({table_.raise_incarnation(now)}, nullptr, now);
}

std::vector<OutgoingMessage> GossipMembership::take_outgoing() { return std::exchange(outbox_, {}); }

bool GossipMembership::take_changed() { return std::exchange(changed_, false); }

MsgResult<void> GossipMembership::receive(ByteView payload, double now) {
  // A payload that does not parse returns its error here, before any state is touched.
  QUORL_ASSIGN_OR_RETURN(const MembershipMessage message, read_membership_message(payload));
  apply(message, now);
  return {};
}

void GossipMembership::apply(const MembershipMessage& message, double now) {
  const NodeId& from = sender_node(message.sender);
  const Record* sender_record = std::get_if<Record>(&message.sender);
  if (sender_record != nullptr) {
    // Must be asked before this message's effects are applied; the answer is used below, once the
    // sender's record is in the table.
    const bool first_word = note_answer(from, now);
    // Comes before the record is applied: if that record says the sender left, on_records_changed
    // drops the contact time again, whereas the other order would leave a time behind for a
    // departed node.
    heard(from, now);
    // A broadcast peer broadcasts the changes of its own record itself,
    // along the tree this member forwards on; originating them again here
    // would flood each change once more from every neighbour of its node.
    apply_records({*sender_record}, is_broadcast_peer(from) ? sender_record : nullptr, now);
    if (first_word) retire_earlier_incarnations(from, now);
  }
  std::visit(
      Overloaded{
          [&](const OverlayMessage& body) {
            // The joiner's record is already applied, so the table sent here includes it. If this
            // node has not joined, that table is flagged and await_join keeps the joiner for a
            // second, unflagged one.
            if (std::holds_alternative<Join>(body) && sender_record != nullptr) {
              on_records_changed(table_.retire_incarnations(*sender_record, now), nullptr, now);
              send(from, table_sync());
              await_join(from);
            }
            sync_peers(overlay_.handle(from, body), now);
          },
          [&](const BroadcastMessage& body) {
            BroadcastReceipt receipt = broadcast_.receive(from, body, now);
            if (receipt.delivered) {
              // The copy is what on_records_changed compares with: a record equal to it travels on
              // through the receipt's outbox, while one the table returned in another form goes
              // out as a new broadcast.
              const Record delivered = *receipt.delivered;
              apply_records({delivered}, &delivered, now);
            }
            send_broadcast(receipt.outbox);
          },
          [&](const Sync& body) {
            // A client's records are not a member's word on the cluster.
            if (sender_record != nullptr) {
              note_departure_known(from, body.records);
              take_table(from, body.records, body.joining, now);
            }
            // A Sync is answered, also for a client, but a SyncReply is not, so an exchange ends
            // after one round.
            send(from, table_reply());
          },
          [&](const SyncReply& body) {
            if (sender_record != nullptr) note_departure_known(from, body.records);
            take_table(from, body.records, body.joining, now);
          },
          [&](const Ping&) {
            // Either answer carries this member's record and so proves it alive to the pinger.
            // Disconnect also tells a node outside the active view that it is no neighbour here.
            // An Ack needs no handling of its own, as its sender was noted before the visit.
            if (is_active(from)) {
              send(from, Ack{});
            } else {
              send(from, OverlayMessage(Disconnect{}));
            }
          },
          [&](const Ack&) {},
      },
      message.body);
  // Runs after the body because that may have set synced_, added members or marked this node left.
  check_self();
}

void GossipMembership::take_table(const NodeId& from, const std::vector<Record>& records,
                                  bool joining, double now) {
  apply_records(records, nullptr, now, accuses_local(records));
  // A partial list, such as a passed-on accusation, must not set synced_, or a node could join
  // knowing only a fragment of the cluster.
  if (!whole_table(records, from)) return;
  if (!joining) {
    synced_ = true;
    return;
  }
  if (from.address && std::find(seeds_.begin(), seeds_.end(), *from.address) != seeds_.end()) {
    unjoined_seeds_.insert(*from.address);
  }
  // It waits for a cluster as one whose Join came does: a node whose Join
  // went out before this member listened asks again only a heartbeat later,
  // while the others already list it alive and place keys on it.
  await_join(from);
}

bool GossipMembership::founds() const {
  // std::all_of is true for an empty range, so a node without seeds has to be turned away here.
  if (seeds_.empty() || !local_.address) return false;
  return std::all_of(seeds_.begin(), seeds_.end(), [&](const std::string& seed) {
    // Addresses compare as text, so "n10" comes before "n9". With local "a" and seeds "b" and "c",
    // this holds once both have sent flagged tables. The comparison is strict, so of two nodes
    // that name each other at most one founds.
    return *local_.address < seed && unjoined_seeds_.contains(seed);
  });
}

void GossipMembership::start() {
  for (const std::string& seed : seeds_) send(seed, OverlayMessage(Join{}));
  // When the table holds no other alive member, send_to_random has no candidate and queues
  // nothing.
  send_to_random(nodes_where([](MemberStatus s) { return s == MemberStatus::alive; }),
                 OverlayMessage(Join{}));
}

void GossipMembership::anti_entropy() {
  // Suspect and dead members stay candidates: one that is in fact running sees the accusation in
  // the table and can answer it, which lets the two sides of a healed partition find each other.
  send_to_random(nodes_where([](MemberStatus s) { return s != MemberStatus::left; }), table_sync());
}

void GossipMembership::graft_tick(double now) { send_broadcast(broadcast_.tick(now)); }

void GossipMembership::shuffle(double now) { sync_peers(overlay_.shuffle(), now); }

void GossipMembership::announce_types(const TypeNames& types, double now) {
  if (auto own = table_.add_types(types, now)) on_records_changed({*own}, nullptr, now);
}

void GossipMembership::leave(double now) {
  // A repeated call must not move leave_began_ forward, as the time into the leave is counted from
  // it.
  if (leaving_) return;
  leaving_ = true;
  leave_began_ = now;
  on_records_changed({table_.set_status(MemberStatus::leaving, now)}, nullptr, now);
  // Each member hears of it from this node itself, not only along the
  // broadcast tree: the members that take its keys over wait for it.
  tell_departure();
}

void GossipMembership::depart(double now) {
  // A node may depart without having called leave; otherwise the earlier start time stands.
  if (!leaving_) leave_began_ = now;
  on_records_changed({table_.set_status(MemberStatus::left, now)}, nullptr, now);
  departed_ = true;
  // Members already in know_departure_, even those that showed this node merely as leaving, are
  // skipped here and learn of the final status from the broadcast above.
  tell_departure();
}

bool GossipMembership::departure_known() const {
  // Before depart there is no departure to wait for, so the answer is true, matching the empty
  // list of departure_unknown_to.
  if (!departed_) return true;
  return std::none_of(table_.entries().begin(), table_.entries().end(), [&](const auto& entry) {
    return unaware_of_departure(entry.first, entry.second.record.status);
  });
}

std::vector<NodeId> GossipMembership::departure_unknown_to() const {
  std::vector<NodeId> unaware;
  if (!departed_) return unaware;
  for (const auto& [node, entry] : table_.entries()) {
    if (unaware_of_departure(node, entry.record.status)) unaware.push_back(node);
  }
  return unaware;
}

void GossipMembership::tell_departure() {
  for (const auto& [node, entry] : table_.entries()) {
    if (unaware_of_departure(node, entry.record.status)) send(node, table_sync());
  }
}

bool GossipMembership::unaware_of_departure(const NodeId& node, MemberStatus status) const {
  // Suspect, dead and left members are not waited for, since a failed one might never answer and
  // would hold up the stop.
  return node != local_ && (status == MemberStatus::alive || status == MemberStatus::leaving) &&
         !know_departure_.contains(node) && !out_of_reach_.contains(node);
}

void GossipMembership::note_departure_known(const NodeId& from, const std::vector<Record>& records) {
  if (!leaving_ && !departed_) return;
  // Leaving is enough; the sender need not have seen left yet.
  const bool knows = std::any_of(records.begin(), records.end(), [&](const Record& record) {
    return record.node == local_ &&
           (record.status == MemberStatus::left || record.status == MemberStatus::leaving);
  });
  if (knows) know_departure_.insert(from);
}

bool GossipMembership::seed_refused(std::string_view address, std::string_view reason) {
  // True means the seed is kept; only an address that turned out to be this node itself is
  // removed.
  if (reason != kConnectionToItself) return true;
  std::erase(seeds_, address);
  // Alone, the node joins as one started without seeds does: its placement
  // is planned on the members it knows, as at any change of them.
  if (seeds_.empty() && !joined_) set_joined();
  // Dropping the seed can complete founds(): with seeds "self" and "b", where "self" never sends a
  // flagged table, the test could not pass until "self" was gone.
  check_self();
  return false;
}

void GossipMembership::send(const Recipient& to, MembershipBody body) {
  outbox_.push_back({to, MembershipMessage{table_.own_record(), std::move(body)}});
}

void GossipMembership::send_broadcast(const BroadcastOutbox& outbox) {
  for (const auto& item : outbox) send(item.to, BroadcastMessage(item.message));
}

void GossipMembership::send_to_random(const std::vector<NodeId>& nodes, MembershipBody body) {
  // The pointers refer into `nodes`, which outlives this call.
  std::vector<const NodeId*> candidates;
  for (const NodeId& node : nodes) {
    if (node != local_) candidates.push_back(&node);
  }
  if (candidates.empty()) return;
  send(*candidates[rng_.pick(candidates.size())], std::move(body));
}

std::vector<Record> GossipMembership::all_records() const {
  std::vector<Record> records;
  records.reserve(table_.entries().size());
  for (const auto& [node, entry] : table_.entries()) records.push_back(entry.record);
  return records;
}

std::vector<NodeId> GossipMembership::nodes_where(bool (*wanted)(MemberStatus)) const {
  std::vector<NodeId> nodes;
  for (const auto& [node, entry] : table_.entries()) {
    if (wanted(entry.record.status)) nodes.push_back(node);
  }
  return nodes;
}

bool GossipMembership::accuses_local(const std::vector<Record>& records) const {
  return std::any_of(records.begin(), records.end(), [&](const Record& record) {
    return record.node == local_ && is_accusation(record.status);
  });
}

// Each record is either passed to its subject or applied to the table; the follow-up work runs
// once, after the whole batch, on those that changed something.
void GossipMembership::apply_records(std::vector<Record> records, const Record* via, double now,
                                     bool sender_cut_off) {
  std::vector<Record> changed;
  for (Record& record : records) {
    // Noted even if the table then rejects the record, so held_dead_through_ tells that others
    // took this node for dead. The record still goes on to the table.
    if (record.node == local_ && record.status == MemberStatus::dead) {
      held_dead_through_ = std::max(held_dead_through_.value_or(0), record.incarnation);
    }
    const Record* held = table_.record(record.node);
    // Read before table_.apply can alter the held record.
    const bool held_present = held != nullptr && !is_down(held->status);
    if (is_accusation(record.status) && record.node != local_ &&
        (in_contact(record.node, now) || (sender_cut_off && held_present))) {
      // This member's own contact with the node outweighs another member's
      // word that it failed, and so does its own view of a member when the
      // word comes from one that holds this member failed too: both come
      // from a member cut off from them, as the other side of a partition
      // that heals. Only the node can answer such a word, with a higher
      // incarnation; it is told, so that it does.
      NodeId accused = record.node;
      // The id is copied out first because the record is moved into the message. The reply holds
      // the subject's record and not this sender's, so whole_table is false for it at the
      // receiver.
      send(accused, SyncReply{{std::move(record)}, !joined_});
      continue;
    }
    if (auto applied = table_.apply(std::move(record), now)) changed.push_back(std::move(*applied));
  }
  on_records_changed(changed, via, now);
}

void GossipMembership::on_records_changed(const std::vector<Record>& changed, const Record* via,
                                          double now) {
  for (const Record& record : changed) {
    // A record that came by gossip travels on along the broadcast tree; it
    // is not originated again as a new message.
    if (via == nullptr || *via != record) send_broadcast(broadcast_.broadcast(record, now));
    if (record.node != local_) {
      if (record.status == MemberStatus::dead) {
        // try_emplace leaves an existing entry alone and the maximum raises it, so an older death
        // arriving late cannot lower the mark.
        uint64_t& held = held_dead_at_.try_emplace(record.node, record.incarnation).first->second;
        held = std::max(held, record.incarnation);
      }
      if (is_down(record.status)) {
        if (record.status == MemberStatus::left) {
          clear_suspicion(record.node);
        } else {
          // Has to precede forget_heard, which drops the very time that keep_silence preserves.
          keep_silence(record.node);
        }
        forget_heard(record.node);
        sync_peers(overlay_.drop_active(record.node, false), now);
      } else {
        // Leaving members come this way too and remain possible neighbours until they are down.
        overlay_.add_passive(record.node);
        clear_suspicion(record.node);
      }
    }
    // Inside the loop, so a batch that changed nothing does not report a change.
    changed_ = true;
  }
}

void GossipMembership::sync_peers(const OverlayEffects& effects, double now) {
  for (const OverlayEffect& effect : effects) {
    std::visit(Overloaded{
                   [&](const Send<OverlayMessage>& item) { send(item.to, item.message); },
                   [&](const PeerDown& down) {
                     forget_heard(down.node);
                     broadcast_.remove_peer(down.node);
                   },
                   [&](const PeerUp& up) {
                     // Starts the silence clock for a new neighbour, so that one which never says
                     // a word can still be found silent.
                     heard(up.node, now);
                     broadcast_.add_peer(up.node);
                     send(up.node, table_sync());
                   },
               },
               effect);
  }
}

void GossipMembership::check_self() {
  // Others marked this node left although it never began to leave. An evicted node returns here
  // and does not go on to join.
  if (table_.own_record().status == MemberStatus::left && !leaving_) {
    evicted_ = true;
    return;
  }
  if (joined_) return;
  if (!synced_) {
    // Without a joined member's table, founding the cluster is the one way to join from here.
    if (founds()) set_joined();
    return;
  }
  size_t present = 0;
  for (const auto& [node, entry] : table_.entries()) {
    present += entry.record.status != MemberStatus::left;
  }
  // The count includes this node itself, so 2 means one other member. Suspect and dead members
  // count as well; just those that left do not.
  if (present >= 2) set_joined();
}

void GossipMembership::await_join(const NodeId& node) {
  // The set ignores repeats. A node that comes when it is full is not remembered and gets no table
  // from set_joined.
  if (!joined_ && awaiting_join_.size() < kMaxAwaitingJoin) awaiting_join_.insert(node);
}

void GossipMembership::set_joined() {
  // Must be set before the loop: table_sync flags a table while joined_ is false, and a flagged
  // one would not let the waiting nodes join.
  joined_ = true;
  changed_ = true;
  for (const NodeId& node : std::exchange(awaiting_join_, {})) send(node, table_sync());
}

bool GossipMembership::is_broadcast_peer(const NodeId& node) const {
  const auto& peers = broadcast_.peers();
  return std::any_of(peers.begin(), peers.end(), [&](const BroadcastPeer& peer) { return peer.node == node; });
}

bool GossipMembership::is_active(const NodeId& node) const {
  const auto& active = overlay_.active();
  return std::find(active.begin(), active.end(), node) != active.end();
}

}  // namespace quorl
