// Outcome: the answer to a routed request as it travels back to the asker.
//
// The variant's index is the outcome's tag: Value 0, Failed 1, Missing 2,
// Full 3, Unreached 4, Unknown 5, TooLarge 6, Cycle 7. The asker's loop turns
// each into the answer or the exception of the ask.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/bytes.h"

namespace quorl {
namespace outcome {

// The answer, written as msgpack with the answer's schema.
struct Value {
  Bytes data;
  friend bool operator==(const Value&, const Value&) = default;
};

// The body raised: the exception's type name and its text.
struct Failed {
  std::string actor;
  std::string key;
  std::string error;
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};

// The key was not started.
struct Missing {
  std::string actor;
  std::string key;
  friend bool operator==(const Missing&, const Missing&) = default;
};

// The key's mailbox is full.
struct Full {
  std::string actor;
  std::string key;
  friend bool operator==(const Full&, const Full&) = default;
};

// How far a message that was not answered got, as far as the node that
// fails it knows: the text the asker reads says only what is true of it.
enum class Reach : uint8_t {
  kNotTaken = 0,    // no body took it
  kUnanswered = 1,  // it went to a member that ended, or was held dead, before it answered
  kTaken = 2,       // the body took it and stopped: what it did (a write, an ask) may stand
};

// The message may not have been processed; `reason`, when known, says why.
struct Unreached {
  std::string actor;
  std::string key;
  std::string reason;
  Reach reach = Reach::kNotTaken;
  friend bool operator==(const Unreached&, const Unreached&) = default;
};

// The owner does not host the actor type.
struct Unknown {
  std::string actor;
  std::string key;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

struct TooLarge {
  std::string message;
  friend bool operator==(const TooLarge&, const TooLarge&) = default;
};

// The ask would close a cycle of keys waiting on each other.
struct Cycle {
  std::string message;
  friend bool operator==(const Cycle&, const Cycle&) = default;
};

}  // namespace outcome

using Outcome = std::variant<outcome::Value, outcome::Failed, outcome::Missing, outcome::Full,
                             outcome::Unreached, outcome::Unknown, outcome::TooLarge,
                             outcome::Cycle>;

inline Outcome outcome_full(std::string_view actor, std::string_view key) {
  return outcome::Full{std::string(actor), std::string(key)};
}
inline Outcome outcome_missing(std::string_view actor, std::string_view key) {
  return outcome::Missing{std::string(actor), std::string(key)};
}
inline Outcome outcome_unknown(std::string_view actor, std::string_view key) {
  return outcome::Unknown{std::string(actor), std::string(key)};
}
inline Outcome outcome_unreached(std::string_view actor, std::string_view key) {
  return outcome::Unreached{std::string(actor), std::string(key), {}};
}

}  // namespace quorl
