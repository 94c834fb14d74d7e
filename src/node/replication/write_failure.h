// WriteFailure: why the activation, write or deletion of a key failed, as its
// caller receives it; the observer's WriteFailed event reports the same kind
// as its reason ("unavailable", "fenced", "too_large") and the same text.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/result.h"

namespace quorl {

struct WriteFailure {
  enum class Kind : uint8_t {
    Unavailable = 0,  // too few replicas, no owner here, no answer in time
    Fenced = 1,       // another activation or owner took the key
    TooLarge = 2,     // the state does not fit the messages between nodes
  };

  Kind kind = Kind::Unavailable;
  std::string message;

  friend bool operator==(const WriteFailure&, const WriteFailure&) = default;
};

// The answer to a write or a deletion: saved, or why not.
using WriteAnswer = Result<void, WriteFailure>;

// How far a round or a write got: "it reached 1 of its 3 replicas and needs 2".
std::string quorum_shortfall(uint64_t reached, uint64_t replicas, uint64_t needed);

}  // namespace quorl
