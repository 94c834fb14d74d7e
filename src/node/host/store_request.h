// StoreRequest: what a node asks of its system's store, on the loop that
// calls it, and where the result goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/replication/ballot.h"
#include "core/base/duration.h"
#include "core/base/move_only_function.h"
#include "core/replication/pages.h"
#include "core/replication/store_records.h"

namespace quorl {

struct StoreOp {
  enum class Kind : uint8_t { kSave, kLoad, kDrop };

  Kind kind = Kind::kLoad;
  std::optional<PageMap> state;  // kSave: the pages, or none to save a deletion
  Stamp stamp;                   // kSave, kDrop

  friend bool operator==(const StoreOp&, const StoreOp&) = default;
};

struct StoreRequest {
  StoreOp op;
  std::string actor;
  std::string key;
  Duration timeout;  // how long the store call may take
  uint64_t id = 0;   // the node's number of the request, returned with the answer

  friend bool operator==(const StoreRequest&, const StoreRequest&) = default;
};

// Where the result of one store request goes: the node's command channel,
// as the command StoreAnswer with the request's id. Called at most once; a
// completion dropped uncalled leaves the node's operation to its deadline.
using StoreCompletion = MoveOnlyFunction<void(StoreResult)>;

}  // namespace quorl
