// KeyEntry: one key, or one part of one key, in a handoff message.
//
// A state too large for one message travels as several entries of the same
// key, numbered from 0, the last one marked final; every entry of a key
// carries the same accepted stamp and promise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/replication/ballot.h"
#include "core/replication/pages.h"

namespace quorl {

struct KeyEntry {
  std::string key;
  std::optional<Stamp> accepted;
  std::optional<Epoch> promised;
  PageMap pages;  // the whole state of the key, or one part of it
  uint32_t part = 0;
  bool final = false;

  friend bool operator==(const KeyEntry&, const KeyEntry&) = default;
};

}  // namespace quorl
