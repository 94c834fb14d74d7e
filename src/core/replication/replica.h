// Replica: this node's replica store, the replica side of replicated
// writes.
//
// For every key it replicates the store keeps the highest epoch it promised,
// the stamp and pages of the state it accepted, and the parts of a write
// that are still arriving. It answers each owner request by the ballot rules
// of a Paxos-style protocol run per key, records the keys that became
// tombstones so that the replication service can bury them on the other
// replicas, and takes in keys handed over from other nodes, keeping the
// newer state and the higher promise. It performs no I/O and reads no clock:
// the caller passes the time of each request, as nanoseconds of its own
// monotonic clock, for the leases it keeps (see LeaseWait): every promise
// and every write this replica confirms is respected for the lease term
// from then, and reported to the next owner of another node it promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/base/boxed_optional.h"
#include "core/replication/ballot.h"
#include "core/replication/key_entry.h"
#include "core/membership/node_id.h"
#include "core/replication/pages.h"
#include "core/replication/replica_messages.h"
#include "core/placement/ring_point.h"

namespace quorl {

// The parts of one write received so far.
struct StagedWrite {
  std::vector<std::string> dropped;  // the parts' dropped names, in arrival order
  Stamp stamp;
  PageMap pages;
  uint32_t next_part = 0;
  bool full = false;  // no base: the pages replace the whole state
};

// An owner's lease that a replica still respects: until `end`, on the
// caller's clock in nanoseconds.
struct GrantedLease {
  NodeId holder;
  uint64_t end = 0;
};

// What this replica holds of one key.
struct ReplicaEntry {
  // The key's ring point, computed once as the key is stored: passes over
  // every key place them without hashing each again.
  Point point = 0;
  // Whether `pages` holds the "@active" page, kept with every change of
  // the pages: a pass over every key tells which to start without reading
  // each key's pages.
  bool active = false;
  // Next to the key and its point, which a pass over every key reads with
  // them.
  PageMap pages;
  std::optional<Stamp> accepted;  // the stamp of `pages`
  std::optional<Epoch> promised;  // the highest epoch promised, or written under
  // Seldom there, and as large as the rest of the entry: kept on the heap,
  // so that a large store's entries take fewer cache lines and pages, which
  // a pass over every key reads one after another.
  BoxedOptional<StagedWrite> staged;
  // Until when this replica respects the lease of the node of `promised`,
  // on the caller's clock in nanoseconds (0 when none was granted), and the
  // leases of other nodes before it that may still run, seldom any.
  uint64_t holder_lease_end = 0;
  BoxedOptional<std::vector<GrantedLease>> earlier_leases;

  // Every change of the pages goes through here, which keeps `active`.
  void set_pages(PageMap replacement) {
    pages = std::move(replacement);
    active = has_page(pages, kActivePage);
  }
};

// A key whose state became a tombstone, with the tombstone's stamp.
struct BuriedKey {
  std::string actor;
  std::string key;
  Stamp stamp;

  friend bool operator==(const BuriedKey&, const BuriedKey&) = default;
};

// The receiving side of one handoff stream: messages come numbered from 0,
// and a key cut into several entries continues in the next entry.
struct IntakeState {
  std::optional<uint64_t> stream;
  std::optional<KeyEntry> pending;  // a key merged up to `pending->part`
  uint32_t next_part = 0;           // the message expected next
  bool lost = false;                // some key of the stream arrived incomplete
  // The last key installed before anything of the stream went missing: a
  // puller asks for the rest of a broken stream after it.
  std::optional<std::string> whole_through;
};

class Replica {
 public:
  // `budget` bounds the bytes of one part of a fetch or a handoff entry.
  Replica(NodeId node, uint64_t budget);
  // The key order points into the store's own entries: a copy would point
  // into the original's. A move takes the entries with it.
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;
  Replica(Replica&&) = default;
  Replica& operator=(Replica&&) = default;

  // Answers one request; nothing means that nothing is sent. `receiving`
  // tells the owner that this node still receives the key's range; `now`
  // is the time of the request on the caller's clock, in nanoseconds.
  std::optional<ReplicaAnswer> handle(ReplicaRequest request, bool receiving, uint64_t now = 0);
  // How long, in nanoseconds, a promise or write this replica confirms is
  // respected as its owner's lease; 0, the default, keeps no leases.
  void set_lease_term(uint64_t nanos) { lease_term_ = nanos; }

  // The keys that became tombstones since the last call, oldest first.
  std::vector<BuriedKey> take_buried();
  // Removes the key when it still holds the tombstone of `stamp`.
  void drop_buried(std::string_view actor, std::string_view key, const Stamp& stamp);
  // Removes the key; false when the store had no entry for it.
  bool remove(std::string_view actor, std::string_view key);

  std::optional<Stamp> accepted(std::string_view actor, std::string_view key) const;
  std::optional<Epoch> promised(std::string_view actor, std::string_view key) const;
  // The accepted stamp, only while the key holds its tombstone.
  std::optional<Stamp> tombstone_stamp(std::string_view actor, std::string_view key) const;
  bool is_active(std::string_view actor, std::string_view key) const;
  std::vector<std::string> keys_of(std::string_view actor) const;
  // Reads keys asked for in key order, each looked for first just after
  // the one found before: a step for each, in place of a descent from the
  // root of a large store. It serves one pass; removing the key it found
  // last leaves it usable, any other change of the store does not.
  class InOrder;
  // Calls visit(key, entry) for every key of `actor` the store holds, in
  // key order, without a lookup per key. It reads the keys from the key
  // order, made again first when a key added since did not join it.
  template <class Visit>
  void visit_keys(std::string_view actor, Visit&& visit) const {
    const KeyOrder::Slots& slots = key_order();
    const auto last = slots.end();
    for (auto it = first_slot(slots, actor, {}); it != last; ++it) {
      if (last - it > kNodeAhead && it[kNodeAhead] != nullptr) fetch_key_and_point(it[kNodeAhead]);
      if (*it == nullptr) continue;
      if ((*it)->first.actor != actor) return;
      visit((*it)->first.key, (*it)->second);
    }
  }
  // Calls visit(key, entry) for the keys of `actor` from `first` on, in key
  // order, until it returns false; whether it did.
  //
  // A stream's walk reads every key's pages, which lie apart from the
  // key's entry: in a store built over time they are scattered in memory,
  // and reading them one key after another would wait for memory at each.
  // The pages of the keys a few steps ahead are fetched meanwhile, and
  // their entries further ahead while the key order holds.
  template <class Visit>
  bool visit_keys_from(std::string_view actor, std::string_view first, Visit&& visit) const {
    if (key_order_.holds) return visit_slots_from(actor, first, visit);
    auto it = entries_.lower_bound(ActorKeyView{actor, first});
    auto near = it;  // kNearAhead keys ahead: its pages' values are fetched
    auto far = it;   // kFarAhead keys ahead: its first page is fetched
    for (ptrdiff_t step = 0; step < kFarAhead && far != entries_.end(); ++step, ++far) {
      if (step == kNearAhead) near = far;
      fetch_first_page(far->second);
    }
    for (; it != entries_.end() && it->first.actor == actor; ++it) {
      if (far != entries_.end()) {
        fetch_first_page(far->second);
        ++far;
      }
      if (near != entries_.end()) {
        fetch_page_values(near->second);
        ++near;
      }
      if (!visit(it->first.key, it->second)) return true;
    }
    return false;
  }
  std::vector<KeyListing> list() const;

  // Handoff. The key's state as entries that each fit the budget, one per
  // part; empty when the store does not hold the key.
  std::vector<KeyEntry> pages_of(std::string_view actor, std::string_view key) const;
  // The same for an entry at hand.
  std::vector<KeyEntry> entries_of(std::string_view key, const ReplicaEntry& entry) const;
  // Takes in message `part` of handoff `stream`, putting keys cut across
  // entries together again; returns the keys installed, in entry order. A
  // message the stream took already (a duplicate) changes nothing.
  std::vector<std::string> take_handed(IntakeState& state, std::string_view actor, uint64_t stream,
                                       uint32_t part, std::vector<KeyEntry> entries);
  // The same, the entries taken from (and left moved from) `entries`; the
  // keys installed are appended to `installed` unless it is null.
  void take_handed(IntakeState& state, std::string_view actor, uint64_t stream, uint32_t part,
                   std::vector<KeyEntry>& entries, std::vector<std::string>* installed);
  // Installs one whole key: its state when newer than the held one, its
  // promise when higher.
  void install_entry(std::string_view actor, KeyEntry entry);

  const NodeId& node() const { return node_; }
  uint64_t budget() const { return budget_; }

 private:
  using Entries = std::map<ActorKey, ReplicaEntry, ActorKeyLess>;
  using Slot = const Entries::value_type*;

  // The store's entries in key order, in one array: a pass over every key
  // steps through it, not through the map, whose next node is known only
  // once the one before was read; in a store built over time each is a
  // wait for memory. The array lets the entries a few steps ahead be
  // fetched meanwhile. A key added after every held key (as a joining node
  // installs the keys it pulls) joins the order at its end; a key added
  // anywhere else leaves the order until the next pass makes it again. A
  // removed key's slot is emptied, so that the streams of a node that
  // hands keys over and drops them keep the order.
  struct KeyOrder {
    using Slots = std::vector<Slot>;

    void forget() {
      slots.clear();
      holds = false;
    }

    Slots slots;
    bool holds = true;  // an empty store's
    size_t emptied = 0;
    size_t last_emptied = 0;  // where the next removal, in key order, looks first
  };

  static constexpr ptrdiff_t kNearAhead = 4;
  static constexpr ptrdiff_t kFarAhead = 8;
  static constexpr ptrdiff_t kNodeAhead = 16;
  // Hints for an entry's memory: all of it, for a stream's walk; or what a
  // pass reads, the key and the fields that lead the entry, fewer lines of
  // memory per key.
  static void fetch_node(Slot slot) {
    const char* const bytes = reinterpret_cast<const char*>(slot);
    for (size_t offset = 0; offset < sizeof(*slot); offset += 64) __builtin_prefetch(bytes + offset);
  }
  static void fetch_key_and_point(Slot slot) {
    __builtin_prefetch(&slot->first);
    __builtin_prefetch(&slot->second.active);
  }
  // Hints for the memory of an entry's pages, which only read it: the
  // first page's node, then (once it is near) that page's value and the
  // next page's node.
  static void fetch_first_page(const ReplicaEntry& entry) {
    if (!entry.pages.empty()) __builtin_prefetch(&*entry.pages.begin());
  }
  static void fetch_page_values(const ReplicaEntry& entry) {
    auto page = entry.pages.begin();
    if (page == entry.pages.end()) return;
    __builtin_prefetch(page->second.data());
    if (++page != entry.pages.end()) __builtin_prefetch(&*page);
  }

  // The key order, made again when it no longer holds.
  const KeyOrder::Slots& key_order() const;
  static KeyOrder::Slots::const_iterator first_slot(const KeyOrder::Slots& slots, std::string_view actor,
                                                    std::string_view key);
  template <class Visit>
  bool visit_slots_from(std::string_view actor, std::string_view first, Visit& visit) const {
    const KeyOrder::Slots& slots = key_order_.slots;
    const auto last = slots.end();
    const auto begin = first_slot(slots, actor, first);
    const auto fetch = [&](KeyOrder::Slots::const_iterator it, ptrdiff_t ahead, auto&& with) {
      if (last - it > ahead && it[ahead] != nullptr) with(it[ahead]);
    };
    for (ptrdiff_t step = 0; step < kFarAhead && last - begin > step; ++step) {
      if (begin[step] != nullptr) fetch_first_page(begin[step]->second);
    }
    for (auto it = begin; it != last; ++it) {
      fetch(it, kNodeAhead, [](Slot slot) { fetch_node(slot); });
      fetch(it, kFarAhead, [](Slot slot) { fetch_first_page(slot->second); });
      fetch(it, kNearAhead, [](Slot slot) { fetch_page_values(slot->second); });
      if (*it == nullptr) continue;
      if ((*it)->first.actor != actor) return false;
      if (!visit((*it)->first.key, (*it)->second)) return true;
    }
    return false;
  }
  // Every removal from the store goes through here, which keeps the key
  // order.
  void erase_entry(Entries::const_iterator entry);

  ReplicaEntry& entry_for(std::string_view actor, std::string_view key);
  // The same, looked for first just after `before`, an entry of a key that
  // comes before this one: keys handed in key order are each found in a
  // step, not by a descent from the root of a large store.
  Entries::iterator entry_after(Entries::iterator before, std::string_view actor, std::string_view key);
  // Installs one whole key into `held`, the key's entry, taking its
  // stamp, promise and pages from `entry`.
  void install_into(ReplicaEntry& held, std::string_view actor, KeyEntry& entry);
  const ReplicaEntry* find(std::string_view actor, std::string_view key) const;

  std::optional<ReplicaAnswer> on_prepare(Prepare request, bool receiving, uint64_t now);
  std::optional<ReplicaAnswer> on_accept(Accept request, bool receiving, uint64_t now);
  // Every change of an entry's promise goes through here: a promise to
  // another node makes the lease of the node before it an earlier one, and
  // forgets those that ran out by `now`.
  static void set_promised(ReplicaEntry& entry, Epoch epoch, uint64_t now);
  // The leases of other nodes than `requester` still running at `now`.
  static std::vector<LeaseWait> report_leases(const ReplicaEntry& entry, const NodeId& requester,
                                              uint64_t now);
  std::optional<ReplicaAnswer> on_fetch(FetchPages request);
  std::optional<ReplicaAnswer> on_bury(Bury request, bool receiving);

  std::vector<BuriedKey> buried_;
  NodeId node_;
  Entries entries_;
  mutable KeyOrder key_order_;
  uint64_t budget_;
  uint64_t lease_term_ = 0;
};

class Replica::InOrder {
 public:
  explicit InOrder(const Replica& replica)
      : entries_(&replica.entries_), next_(replica.entries_.end()), found_(replica.entries_.end()) {}

  std::optional<Stamp> accepted(std::string_view actor, std::string_view key);
  // The key's entry, or null when the store does not hold it.
  const ReplicaEntry* find(std::string_view actor, std::string_view key);
  // Removes from `replica`, the store this reads, the key that the last
  // call found, without looking for it again; false when that call found
  // none (or it was removed already).
  bool remove_found(Replica& replica);

 private:
  const Entries* entries_;
  Entries::const_iterator next_;
  Entries::const_iterator found_;
};

}  // namespace quorl
