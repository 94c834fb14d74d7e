// Checks shared by the fuzz targets: a failed check aborts, which libFuzzer
// reports as a crash with the input that caused it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/bytes.h"
#include "core/payload_error.h"

namespace quorl::fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The texts of the frame decoder.
inline bool is_frame_error(std::string_view text) {
  return starts_with(text, "unknown frame version ") || text == "malformed window update" ||
         starts_with(text, "frame of ") || starts_with(text, "unknown frame type ");
}

// Reads one node channel payload. Bad bytes must end in a PayloadError (a
// channel's reader ignores what follows its message, so never the one of
// trailing bytes); a message that reads must write to bytes that read back
// to the same message and write again to the same bytes. Returns the message.
template <class Read, class Write>
auto read_and_rewrite_payload(ByteView payload, Read read, Write write) {
  auto message = read(payload);
  using Message = std::remove_cvref_t<decltype(*message)>;
  if (!message.ok()) {
    check(message.error().kind != PayloadError::Kind::Trailing);
    return std::optional<Message>();
  }
  const Bytes written = write(*message);
  auto again = read(written);
  check(again.ok() && *again == *message);
  check(write(*again) == written);
  return std::optional<Message>(std::move(*message));
}

}  // namespace quorl::fuzz
