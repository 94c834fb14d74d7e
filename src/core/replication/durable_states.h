// DurableStates: the latest state of every key of a durable type in a
// system without a node, and what its store is asked to save.
//
// Each key carries its own round and version, from which the store version
// of every save is made (round and version big-endian around a zero
// incarnation), so that every save of a key sorts after the ones before it
// and after the state it was loaded from. A dirty mark keeps at most one
// save of a key prepared at a time; a save that failed is marked again.
// The cache performs no I/O and takes no lock: the system's record guards
// it with a mutex of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/replication/ballot.h"
#include "core/replication/pages.h"
#include "core/replication/store_records.h"

namespace quorl {

struct DurableState {
  PageMap pages;         // empty for a deletion
  uint64_t round = 1;    // the loaded state's round + 1, or 1
  uint64_t version = 0;  // raised by every record
  bool active = false;   // whether an activation holds the key, as last said
  bool deleted = false;
  bool dirty = false;  // a change not yet handed to the store
};

// A key's state and whether the activation creates it.
struct StartedState {
  PageMap state;
  bool created = false;

  friend bool operator==(const StartedState&, const StartedState&) = default;
};

// A dirty key and its state to save.
struct PendingSave {
  std::string actor;
  std::string key;
  StoreOperation save;

  friend bool operator==(const PendingSave&, const PendingSave&) = default;
};

class DurableStates {
 public:
  bool contains(std::string_view actor, std::string_view key) const;
  // Keeps a new state (or a deletion) of the key and returns its stamp. The
  // caller marks the entry dirty afterwards.
  Stamp record(std::string_view actor, std::string_view key, PageMap pages, bool active, bool deleted);
  // Marks the key dirty; true when it was clean, so that the caller arranges
  // one save. False also for a key without entry.
  bool mark_dirty(std::string_view actor, std::string_view key);
  // The key's current state to save (SaveState or SaveDeletion), clearing
  // the mark; nothing when the key is clean or unknown.
  std::optional<StoreOperation> take_save(std::string_view actor, std::string_view key);
  // The save of every dirty key, clearing their marks: what a system that
  // stops saves before it goes.
  std::vector<PendingSave> take_every_save();
  // After the store dropped a deletion: removes the key when it still holds
  // that very deletion.
  void forget_deletion(std::string_view actor, std::string_view key, const Stamp& stamp);
  // The key's state for an activation, from the cache or else from what the
  // store loaded, with `initial` for a key that has none; nothing when the
  // key has no state and no initial one is given.
  std::optional<StartedState> get_or_load(std::string_view actor, std::string_view key,
                                          const LoadedState& loaded,
                                          const std::optional<PageMap>& initial);
  void remove(std::string_view actor, std::string_view key);
  std::vector<KeyListing> list() const;

 private:
  using Entries = std::map<ActorKey, DurableState, ActorKeyLess>;

  static Stamp stamp_of(const DurableState& state);
  // The state's save, its mark cleared.
  static StoreOperation clean(DurableState& state);

  Entries entries_;
};

}  // namespace quorl
