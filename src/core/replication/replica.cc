/*
 * Answers prepare, accept, fetch and bury requests against a map of entries, one for each actor
 * and key. A prepare raises the promise, accepted parts gather in `staged`, and the final part
 * turns them into the entry's pages and stamp in one step. Tombstones that requests create queue
 * in `buried_` until take_buried collects them; drop_buried later removes the key. Beside the map
 * runs `key_order_`, an array of pointers to its entries, so additions go through entry_after and
 * removals through erase_entry to keep the two in step.
 */
#include "core/replication/replica.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/base/saturating.h"
#include "core/replication/parts.h"

namespace quorl {
namespace {

bool is_tombstone(const ReplicaEntry& entry) { return has_page(entry.pages, kDeletedPage); }

// The state a final part completes: a full write's pages alone, or the held
// pages with the written pages put in and the dropped ones taken out.
PageMap apply_staged(PageMap held, StagedWrite staged) {
  // A full write replaces everything, so its dropped names have no effect.
  if (staged.full) return std::move(staged.pages);
  // In place: the held pages that the write keeps are not copied.
  PageMap pages = std::move(held);
  for (auto& [name, value] : staged.pages) pages.insert_or_assign(name, std::move(value));
  // Dropping comes last: a name both written and dropped ends up absent. Held pages ".", "a" and
  // "b" with "a" written and "b" dropped leave "." and the new "a".
  for (const std::string& name : staged.dropped) pages.erase(name);
  return pages;
}

}  // namespace

Replica::Replica(NodeId node, uint64_t budget) : node_(std::move(node)), budget_(budget) {}

// The case numbers are positions in the ReplicaRequest variant. If its alternatives change order,
// the cases must follow, because std::get throws when the variant holds another type.
std::optional<ReplicaAnswer> Replica::handle(ReplicaRequest request, bool receiving, uint64_t now) {
  switch (request.index()) {
    case 0:
      return on_prepare(std::get<Prepare>(std::move(request)), receiving, now);
    case 1:
      return on_accept(std::get<Accept>(std::move(request)), receiving, now);
    case 2:
      return on_fetch(std::get<FetchPages>(std::move(request)));
    default:
      return on_bury(std::get<Bury>(std::move(request)), receiving);
  }
}

// Example: node A's lease ends at 500 and B is promised at time 300. A moves to `earlier_leases`
// with end 500 and `holder_lease_end` becomes 0, for the caller to set for B. A new epoch of the
// same node leaves its lease end as it is.
void Replica::set_promised(ReplicaEntry& entry, Epoch epoch, uint64_t now) {
  if (entry.promised && entry.promised->node != epoch.node) {
    if (entry.holder_lease_end > now) {
      if (!entry.earlier_leases) entry.earlier_leases = std::vector<GrantedLease>{};
      std::vector<GrantedLease>& earlier = *entry.earlier_leases;
      const auto same = std::find_if(earlier.begin(), earlier.end(), [&](const GrantedLease& lease) {
        return lease.holder == entry.promised->node;
      });
      if (same != earlier.end()) {
        // A node can be promised, displaced and promised again while its first lease still runs.
        // It keeps one record here, with the later end.
        same->end = std::max(same->end, entry.holder_lease_end);
      } else {
        earlier.push_back({entry.promised->node, entry.holder_lease_end});
      }
    }
    entry.holder_lease_end = 0;
  }
  if (entry.earlier_leases) {
    std::erase_if(*entry.earlier_leases, [&](const GrantedLease& lease) { return lease.end <= now; });
    if (entry.earlier_leases->empty()) entry.earlier_leases.reset();
  }
  entry.promised = std::move(epoch);
}

// Gives the time remaining, not the end: a lease ending at 500, asked about at 300, is reported as
// 200. The end is a reading of this caller's own clock and would mean nothing on another node.
std::vector<LeaseWait> Replica::report_leases(const ReplicaEntry& entry, const NodeId& requester,
                                             uint64_t now) {
  std::vector<LeaseWait> waits;
  if (entry.promised && entry.promised->node != requester && entry.holder_lease_end > now) {
    waits.push_back({entry.promised->node, entry.holder_lease_end - now});
  }
  if (entry.earlier_leases) {
    for (const GrantedLease& lease : *entry.earlier_leases) {
      if (lease.holder != requester && lease.end > now) waits.push_back({lease.holder, lease.end - now});
    }
  }
  return waits;
}

std::optional<ReplicaAnswer> Replica::on_prepare(Prepare request, bool receiving, uint64_t now) {
  ReplicaEntry& entry = entry_for(request.actor, request.key);
  // An equal epoch is refused too, so a repeated prepare is answered with Rejected, whereas
  // on_accept lets the promised epoch through.
  if (entry.promised && compare_epochs(*entry.promised, request.epoch) >= 0) {
    return Rejected{std::move(request.actor), std::move(request.key), node_, *entry.promised};
  }
  std::vector<LeaseWait> leases;
  if (lease_term_ > 0) leases = report_leases(entry, request.epoch.node, now);
  set_promised(entry, request.epoch, now);
  // Must follow set_promised, which reads the old end as the previous node's lease and zeroes it
  // when the node changes.
  if (lease_term_ > 0) entry.holder_lease_end = sat_add(now, lease_term_);
  PageMap inline_pages;
  // A state over the budget leaves this map empty. The promise still lists each page's size, and
  // the bytes can be had part by part through on_fetch.
  if (pages_cost(entry.pages) <= budget_) inline_pages = entry.pages;
  return Promise{std::move(request.actor), std::move(request.key), std::move(request.epoch),
                 node_, entry.accepted, page_sizes(entry.pages), std::move(inline_pages), receiving,
                 std::move(leases)};
}

// Nothing of the held state changes before the final part: earlier parts only fill `staged` and
// get no answer. A write broken off halfway therefore leaves the old pages and stamp intact.
std::optional<ReplicaAnswer> Replica::on_accept(Accept request, bool receiving, uint64_t now) {
  ReplicaEntry& entry = entry_for(request.actor, request.key);
  if (entry.promised && compare_epochs(request.stamp.epoch, *entry.promised) < 0) {
    return Rejected{std::move(request.actor), std::move(request.key), node_, *entry.promised};
  }
  // Raises the promise even if the part is then dropped or answered with NeedFull. A write may
  // come under an epoch this replica never saw a prepare for.
  set_promised(entry, request.stamp.epoch, now);

  if (request.part == 0) {
    // A write older than the held state is a late copy (a duplicate, or a
    // full resend overtaken by the owner's next write): applying it would
    // take back a state the owner may already have reported saved.
    if (entry.accepted && request.stamp.lt(*entry.accepted)) return std::nullopt;
    // A partial write lists only changes, which are right only on top of the exact state they were
    // made from. An entry with no accepted state fails this test as well.
    if (request.base && entry.accepted != request.base) {
      entry.staged.reset();
      return NeedFull{std::move(request.actor), std::move(request.key), std::move(request.stamp), node_};
    }
    // Part 0 discards whatever an unfinished write had staged.
    entry.staged = StagedWrite{{}, request.stamp, {}, 0, !request.base};
  } else if (!entry.staged) {
    // Part 0 never came or its write was discarded; later parts are ignored until a new part 0
    // arrives.
    return std::nullopt;
  } else if (entry.staged->stamp != request.stamp || entry.staged->next_part != request.part ||
             entry.staged->full == request.base.has_value()) {
    // A part that does not follow the staged one; or a part of the other
    // sending of the same write (the partial one, or the full one a
    // NeedFull asked for), which is cut differently.
    entry.staged.reset();
    return std::nullopt;
  }

  StagedWrite& staged = *entry.staged;
  merge_part(staged.pages, std::move(request.pages));
  for (std::string& name : request.dropped) staged.dropped.push_back(std::move(name));
  // Stops at the largest value; wrapping to 0 would break the count of parts.
  if (staged.next_part < std::numeric_limits<uint32_t>::max()) ++staged.next_part;
  if (!request.final) return std::nullopt;

  // set_pages also refreshes `active`, which the lease decision below reads, so the pages must be
  // in place first.
  entry.set_pages(apply_staged(std::move(entry.pages), std::move(staged)));
  entry.staged.reset();
  entry.accepted = request.stamp;
  // A state without "@active" that is no tombstone is the last write of an
  // activation that has ended: its owner answers nothing more from memory.
  if (lease_term_ > 0) {
    entry.holder_lease_end = entry.active || is_tombstone(entry) ? sat_add(now, lease_term_) : 0;
  }
  // The names and stamp are copied here because the answer below moves them out of the request.
  if (is_tombstone(entry)) buried_.push_back({request.actor, request.key, request.stamp});
  return Accepted{std::move(request.actor), std::move(request.key), std::move(request.stamp), node_,
                  receiving};
}

// Keeps nothing between calls: the cut is made again for each part asked for. Parts fit together
// only while the names, their order and the held pages stay the same; each answer carries the
// accepted stamp, which shows whether the state moved on.
std::optional<ReplicaAnswer> Replica::on_fetch(FetchPages request) {
  const ReplicaEntry& entry = entry_for(request.actor, request.key);
  std::vector<PageSize> selected;
  for (std::string& name : request.names) {
    const auto page = entry.pages.find(name);
    // Names the entry lacks are left out, so they use no room in a part.
    if (page != entry.pages.end()) selected.push_back({std::move(name), page->second.size()});
  }
  const std::vector<Part> parts = split_into_parts(selected, budget_);
  PageMap pages;
  if (request.part < parts.size()) pages = part_pages(entry.pages, parts[request.part]);
  // split_into_parts returns at least one part, so the subtraction cannot wrap. With three parts,
  // part 2 is final, and part 5 gives no pages and is final too.
  const bool final = request.part >= parts.size() - 1;
  return Pages{std::move(request.actor), std::move(request.key), std::move(request.epoch),
               entry.accepted,           request.part,           final,
               std::move(pages)};
}

// Answers Buried whether or not anything changed. A key that is unknown, has no accepted state, or
// holds an equal or newer stamp is left alone, and no entry is created for it.
std::optional<ReplicaAnswer> Replica::on_bury(Bury request, bool receiving) {
  const auto found = entries_.find(ActorKeyView{request.actor, request.key});
  if (found != entries_.end()) {
    ReplicaEntry& entry = found->second;
    if (entry.accepted && entry.accepted->lt(request.stamp)) {
      entry.accepted = request.stamp;
      entry.set_pages(tombstone_page());
      entry.staged.reset();
      if (!entry.promised || compare_epochs(*entry.promised, request.stamp.epoch) < 0) {
        // This request brings no time. With 0, no recorded lease counts as run out, so a displaced
        // holder's lease is kept and report_leases filters it later by the real time.
        set_promised(entry, request.stamp.epoch, 0);
      }
      buried_.push_back({request.actor, request.key, request.stamp});
    }
  }
  return Buried{std::move(request.actor), std::move(request.key), std::move(request.stamp), node_,
                receiving};
}

std::vector<BuriedKey> Replica::take_buried() { return std::exchange(buried_, {}); }

void Replica::drop_buried(std::string_view actor, std::string_view key, const Stamp& stamp) {
  const auto found = entries_.find(ActorKeyView{actor, key});
  if (found == entries_.end()) return;
  const ReplicaEntry& entry = found->second;
  // The stamp must match exactly: a key written again, or deleted again under another stamp,
  // stays. Removal takes the promise and leases along with the pages.
  if (entry.accepted && *entry.accepted == stamp && is_tombstone(entry)) erase_entry(found);
}

bool Replica::remove(std::string_view actor, std::string_view key) {
  const auto found = entries_.find(ActorKeyView{actor, key});
  if (found == entries_.end()) return false;
  erase_entry(found);
  return true;
}

std::optional<Stamp> Replica::accepted(std::string_view actor, std::string_view key) const {
  const ReplicaEntry* entry = find(actor, key);
  // No entry and an entry without an accepted write, such as one made by a prepare, look the same
  // to the caller.
  return entry ? entry->accepted : std::nullopt;
}

std::optional<Epoch> Replica::promised(std::string_view actor, std::string_view key) const {
  const ReplicaEntry* entry = find(actor, key);
  return entry ? entry->promised : std::nullopt;
}

std::optional<Stamp> Replica::tombstone_stamp(std::string_view actor, std::string_view key) const {
  const ReplicaEntry* entry = find(actor, key);
  if (entry == nullptr || !is_tombstone(*entry)) return std::nullopt;
  return entry->accepted;
}

bool Replica::is_active(std::string_view actor, std::string_view key) const {
  const ReplicaEntry* entry = find(actor, key);
  return entry != nullptr && entry->active;
}

std::vector<std::string> Replica::keys_of(std::string_view actor) const {
  std::vector<std::string> keys;
  // Entries sort by actor first, so one actor's keys lie together and the walk ends at the first
  // other actor.
  for (auto it = entries_.lower_bound(ActorKeyView{actor, {}});
       it != entries_.end() && it->first.actor == actor; ++it) {
    keys.push_back(it->first.key);
  }
  return keys;
}

std::vector<KeyListing> Replica::list() const {
  std::vector<KeyListing> listing;
  listing.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) {
    listing.push_back({name.actor, name.key, entry.accepted.has_value() && is_tombstone(entry)});
  }
  return listing;
}

// May rewrite `key_order_` although it is const, so it must not run alongside other uses of the
// replica. The pointers stay valid as other keys come and go, because std::map does not move its
// nodes.
const Replica::KeyOrder::Slots& Replica::key_order() const {
  if (!key_order_.holds) {
    key_order_.slots.clear();
    key_order_.slots.reserve(entries_.size());
    for (const auto& entry : entries_) key_order_.slots.push_back(&entry);
    key_order_.holds = true;
    key_order_.emptied = 0;
    key_order_.last_emptied = 0;
  }
  return key_order_.slots;
}

// The result may be an emptied slot ahead of the key, so callers must skip null slots. Looking for
// d in [a, null, null, d, e]: the middle 2 steps on to d, high becomes 2; the middle 1 finds only
// null, high becomes 1; a comes before d, low becomes 1. Slot 1 is returned, and d follows at 3.
Replica::KeyOrder::Slots::const_iterator Replica::first_slot(const KeyOrder::Slots& slots, std::string_view actor,
                                                             std::string_view key) {
  // A binary search that steps over emptied slots: every key before `low`
  // comes before the one looked for, none from `high` on does.
  const ActorKeyView name{actor, key};
  size_t low = 0;
  size_t high = slots.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    size_t held = middle;
    while (held < high && slots[held] == nullptr) ++held;
    if (held < high && ActorKeyLess{}(slots[held]->first, name)) {
      low = held + 1;
    } else {
      // Uses `middle`, not `held`: the slots between them are empty, and `held` may equal `high`,
      // which would leave the range unchanged and the loop endless.
      high = middle;
    }
  }
  return slots.begin() + static_cast<ptrdiff_t>(low);
}

// Example with 200 slots, where 0 and 1 were emptied in turn: removing the key at slot 2 finds it
// within the window from 1. Removing the one at slot 100 misses the window 1 to 64, and since
// slots are empty already, the whole order is forgotten.
void Replica::erase_entry(Entries::const_iterator entry) {
  KeyOrder& order = key_order_;
  if (order.holds) {
    // Keys are mostly removed in key order: the slot is looked for first
    // just after the one emptied before. Elsewhere it is looked for only
    // while no slot is empty, which a search would step over one by one:
    // a removal out of order after others leaves the order to the next
    // pass.
    constexpr size_t kNearby = 64;
    const Slot removed = &*entry;
    size_t index = order.last_emptied;
    const size_t nearby_end = std::min(order.slots.size(), index + kNearby);
    while (index < nearby_end && order.slots[index] != removed) ++index;
    if (index == nearby_end) {
      index = order.slots.size();
      if (order.emptied == 0) {
        index = static_cast<size_t>(first_slot(order.slots, entry->first.actor, entry->first.key) -
                                    order.slots.begin());
        while (index < order.slots.size() && order.slots[index] != removed) ++index;
      }
    }
    if (index == order.slots.size()) {
      // Without its slot found, the array would keep a pointer to an entry about to be destroyed.
      order.forget();
    } else {
      order.slots[index] = nullptr;
      order.last_emptied = index;
      // An order of removed keys only is not kept.
      if (++order.emptied == order.slots.size()) order.forget();
    }
  }
  // Comes last, as the search above still reads the key through `entry`.
  entries_.erase(entry);
}

// Creates an empty entry for an unknown key. The reference stays valid until that key is removed,
// whatever else is added.
ReplicaEntry& Replica::entry_for(std::string_view actor, std::string_view key) {
  return entry_after(entries_.end(), actor, key)->second;
}

Replica::Entries::iterator Replica::entry_after(Entries::iterator before, std::string_view actor,
                                               std::string_view key) {
  const ActorKeyView name{actor, key};
  auto next = before == entries_.end() ? entries_.end() : std::next(before);
  // `before` helps only if the name belongs directly after it: `before` sorts lower and its
  // successor does not. Then `next` is what lower_bound would return, and otherwise the map is
  // searched.
  const bool fits = before != entries_.end() && ActorKeyLess{}(before->first, name) &&
                    (next == entries_.end() || !ActorKeyLess{}(next->first, name));
  if (!fits) next = entries_.lower_bound(name);
  if (next == entries_.end() || ActorKeyLess{}(name, next->first)) {
    next = entries_.emplace_hint(next, ActorKey{std::string(actor), std::string(key)}, ReplicaEntry{});
    // Only a key that sorts last can be appended without upsetting the array's order.
    if (key_order_.holds && std::next(next) == entries_.end()) {
      key_order_.slots.push_back(&*next);
    } else {
      key_order_.forget();
    }
    next->second.point = key_point(actor, key);
  }
  return next;
}

std::optional<Stamp> Replica::InOrder::accepted(std::string_view actor, std::string_view key) {
  const ReplicaEntry* entry = find(actor, key);
  return entry == nullptr ? std::nullopt : entry->accepted;
}

// Tries the entry after the last one found, then falls back to a full search. A miss leaves
// `next_` where it was, so a key the store lacks does not cost the reader its place.
const ReplicaEntry* Replica::InOrder::find(std::string_view actor, std::string_view key) {
  auto found = next_;
  found_ = entries_->end();
  if (found == entries_->end() || found->first.actor != actor || found->first.key != key) {
    found = entries_->find(ActorKeyView{actor, key});
    if (found == entries_->end()) return nullptr;
  }
  // Stepping past the entry now is what lets remove_found erase it and leave `next_` valid.
  next_ = std::next(found);
  found_ = found;
  return &found->second;
}

bool Replica::InOrder::remove_found(Replica& replica) {
  if (entries_ != &replica.entries_ || found_ == entries_->end()) return false;
  // `found_` is cleared before the entry goes, so a second call returns false and does not touch
  // an erased entry.
  replica.erase_entry(std::exchange(found_, entries_->end()));
  return true;
}

const ReplicaEntry* Replica::find(std::string_view actor, std::string_view key) const {
  const auto found = entries_.find(ActorKeyView{actor, key});
  return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace quorl
