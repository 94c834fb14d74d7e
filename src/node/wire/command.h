// Command: what a routed request asks of the owner of its key, in memory:
// start the key, or deliver one message to it.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ask_chain.h"
#include "core/bytes.h"
#include "core/request_ref.h"

namespace quorl {

// Creates the key with `state` (the initial state written with the type's
// schema), or with none.
struct Start {
  std::string actor;
  std::string key;
  std::optional<Bytes> state;

  friend bool operator==(const Start&, const Start&) = default;
};

// One encoded message for the key. `reply` is where the answer of an ask
// goes (a tell has none); `chain` lists the bodies that wait on it, the
// asking one last.
struct Deliver {
  std::string actor;
  std::string key;
  Bytes message;
  std::optional<RequestRef> reply;
  std::vector<ChainEntry> chain;

  friend bool operator==(const Deliver&, const Deliver&) = default;
};

using Command = std::variant<Start, Deliver>;

}  // namespace quorl
