/*
 * Keeps one entry per key and turns its changes into store operations. An entry starts in
 * get_or_load or record; each record replaces the state and raises the version, mark_dirty flags
 * it, and the take methods build the operation and clear the flag. The operation is built from the
 * entry as it stands then, so several records before one take end in a single save of the latest
 * state.
 */
#include "core/replication/durable_states.h"

#include <utility>

#include "core/base/saturating.h"

namespace quorl {

Stamp DurableStates::stamp_of(const DurableState& state) {
  // The node is the same default one in every stamp, so stamps of a key differ only in round and
  // version.
  return Stamp{Epoch{state.round, NodeId{}}, state.version};
}

StoreOperation DurableStates::clean(DurableState& state) {
  // Cleared as the save is handed out, so a change made while the store is still busy can mark the
  // key again.
  state.dirty = false;
  if (state.deleted) return StoreOperation::save_deletion(stamp_of(state));
  return StoreOperation::save_state(state.pages, stamp_of(state));
}

bool DurableStates::contains(std::string_view actor, std::string_view key) const {
  return entries_.find(ActorKeyView{actor, key}) != entries_.end();
}

Stamp DurableStates::record(std::string_view actor, std::string_view key, PageMap pages, bool active,
                            bool deleted) {
  auto found = entries_.find(ActorKeyView{actor, key});
  if (found == entries_.end()) {
    found = entries_.emplace(ActorKey{std::string(actor), std::string(key)}, DurableState{}).first;
  }
  DurableState& state = found->second;
  state.pages = std::move(pages);
  state.active = active;
  state.deleted = deleted;
  state.version = sat_add(state.version, 1);
  return stamp_of(state);
}

bool DurableStates::mark_dirty(std::string_view actor, std::string_view key) {
  const auto found = entries_.find(ActorKeyView{actor, key});
  if (found == entries_.end()) return false;
  // exchange sets the mark and gives back the old one: of two calls before a take, only the first
  // returns true.
  return !std::exchange(found->second.dirty, true);
}

std::optional<StoreOperation> DurableStates::take_save(std::string_view actor, std::string_view key) {
  const auto found = entries_.find(ActorKeyView{actor, key});
  if (found == entries_.end() || !found->second.dirty) return std::nullopt;
  return clean(found->second);
}

std::vector<PendingSave> DurableStates::take_every_save() {
  std::vector<PendingSave> saves;
  for (auto& [name, state] : entries_) {
    if (state.dirty) saves.push_back({name.actor, name.key, clean(state)});
  }
  return saves;
}

void DurableStates::forget_deletion(std::string_view actor, std::string_view key, const Stamp& stamp) {
  const auto found = entries_.find(ActorKeyView{actor, key});
  // Both tests are needed. A key created anew by get_or_load keeps the deletion's stamp until its
  // next record, and only the flag tells them apart; a later deletion has the flag but a higher
  // version.
  if (found != entries_.end() && found->second.deleted && stamp_of(found->second) == stamp) {
    entries_.erase(found);
  }
}

std::optional<StartedState> DurableStates::get_or_load(std::string_view actor, std::string_view key,
                                                       const LoadedState& loaded,
                                                       const std::optional<PageMap>& initial) {
  const auto found = entries_.find(ActorKeyView{actor, key});
  // A cached entry wins over `loaded`, since it may hold changes the store has not saved yet.
  if (found != entries_.end()) {
    DurableState& state = found->second;
    bool created = false;
    if (state.deleted) {
      if (!initial) return std::nullopt;
      state.pages = *initial;
      state.deleted = false;
      created = true;
    }
    state.active = true;
    return StartedState{state.pages, created};
  }

  DurableState state;
  bool created = false;
  if (loaded.kind == LoadedState::Kind::State) {
    state.pages = loaded.pages;
  } else if (initial) {
    state.pages = *initial;
    created = true;
  } else {
    return std::nullopt;
  }
  // A stamp counts even when no state was loaded with it: after round 4 the key starts in round 5,
  // so its version 1 sorts above every version of round 4.
  state.round = loaded.has_stamp() ? sat_add(loaded.stamp.epoch.round, 1) : 1;
  state.active = true;
  // Copies the pages before the entry is moved into the map.
  StartedState started{state.pages, created};
  entries_.emplace(ActorKey{std::string(actor), std::string(key)}, std::move(state));
  return started;
}

void DurableStates::remove(std::string_view actor, std::string_view key) {
  const auto found = entries_.find(ActorKeyView{actor, key});
  if (found != entries_.end()) entries_.erase(found);
}

std::vector<KeyListing> DurableStates::list() const {
  std::vector<KeyListing> listing;
  listing.reserve(entries_.size());
  for (const auto& [name, state] : entries_) listing.push_back({name.actor, name.key, state.deleted});
  return listing;
}

}  // namespace quorl
