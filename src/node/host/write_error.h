// WriteError: why a node could not activate, write or delete a key.
#pragma once

#include <cstdint>
#include <string>

namespace quorl {

// Too few replicas answered or confirmed; another owner took the key; or the
// write does not fit in the messages between two nodes.
enum class WriteErrorKind : uint8_t { kUnavailable = 0, kFenced = 1, kTooLarge = 2 };

struct WriteError {
  WriteErrorKind kind = WriteErrorKind::kUnavailable;
  std::string text;

  friend bool operator==(const WriteError&, const WriteError&) = default;
};

}  // namespace quorl
