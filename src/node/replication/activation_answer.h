// ActivationAnswer: what opening an activation of a key answers its caller:
// the key's state with the activation's release token, the key missing (no
// replica holds it and no initial state was given), or a failure.
#pragma once

#include <cstdint>
#include <variant>

#include "core/replication/pages.h"
#include "node/replication/write_failure.h"

namespace quorl {
namespace activation {

// `token` fences the activation: the writes and the release that carry an
// older token are refused or ignored. `created` when the initial state was
// written because the replicas held none.
struct Activated {
  PageMap state;
  uint64_t token = 0;
  bool created = false;

  friend bool operator==(const Activated&, const Activated&) = default;
};

struct Missing {
  friend bool operator==(const Missing&, const Missing&) = default;
};

}  // namespace activation

using ActivationAnswer = std::variant<activation::Activated, activation::Missing, WriteFailure>;

}  // namespace quorl
