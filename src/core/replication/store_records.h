// What the replicated write asks of the store and what the store answers.
//
// A save's stamp becomes the store version of the record; stamps of states
// read from the store may have no address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/replication/ballot.h"
#include "core/replication/pages.h"
#include "core/base/result.h"

namespace quorl {

// An operation for the key's store: save the key's deletion, save a state,
// or read the stored state.
struct StoreOperation {
  enum class Kind : uint8_t { SaveDeletion = 0, SaveState = 1, Load = 2 };

  Kind kind = Kind::Load;
  PageMap pages;  // SaveState
  Stamp stamp;    // SaveDeletion, SaveState

  static StoreOperation save_deletion(Stamp stamp) { return {Kind::SaveDeletion, {}, std::move(stamp)}; }
  static StoreOperation save_state(PageMap pages, Stamp stamp) {
    return {Kind::SaveState, std::move(pages), std::move(stamp)};
  }
  static StoreOperation load() { return {}; }

  friend bool operator==(const StoreOperation&, const StoreOperation&) = default;
};

// What the store answered to a load: a deletion, a state, or nothing.
struct LoadedState {
  enum class Kind : uint8_t { Deleted = 0, State = 1, Nothing = 2 };

  Kind kind = Kind::Nothing;
  PageMap pages;  // State
  Stamp stamp;    // Deleted, State

  static LoadedState deleted(Stamp stamp) { return {Kind::Deleted, {}, std::move(stamp)}; }
  static LoadedState state(PageMap pages, Stamp stamp) {
    return {Kind::State, std::move(pages), std::move(stamp)};
  }
  static LoadedState nothing() { return {}; }

  bool has_stamp() const { return kind != Kind::Nothing; }

  friend bool operator==(const LoadedState&, const LoadedState&) = default;
};

// What an activation's round tells of the store it read, beside the state it
// goes on from: signs that the store is not the one the key's other owners
// save to. A key's writes form lines: each write counts one more than the
// state it was written over (its version), and only a key that starts from
// nothing, or from a deletion, counts from 1 again.
struct StoreFinding {
  enum class Kind : uint8_t {
    // The store's state and the replicas' latest lie on two lines: the
    // later of the two counts no more writes than the earlier, a state
    // that the later line never went through. The key started afresh, or
    // from an older state, while that one existed: its owner then did not
    // read the store that holds it.
    kForked,
    // A type that saves every write saves each before it is confirmed, but
    // for the write that opens an activation and one whose owner died (or
    // whose store failed) before the save answered. The store lacks more
    // than that: the replicas' state ended the last activation and the
    // store has an older one, or none; or the replicas' state counts three
    // writes or more beyond the store's.
    kLacksSavedState,
  };

  Kind kind = Kind::kForked;
  std::optional<Stamp> stored;  // the store's state; none when it had nothing
  Stamp replicas;               // the replicas' latest state

  friend bool operator==(const StoreFinding&, const StoreFinding&) = default;
};

// What one store call gave: the store's failure text, or its answer, which is
// nothing for a save or a drop that was kept and for a load of no record.
using StoreResult = Result<LoadedState, std::string>;

}  // namespace quorl
