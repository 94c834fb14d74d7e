// PayloadError: why a msgpack payload could not be read.
//
// Its texts are the only ones the codec produces; callers embed them in their
// own messages ("{}: {}" with a field path, "the schedules of the key do not
// read: {}"), so PayloadError is also a {fmt} argument.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace quorl {

struct PayloadError {
  enum class Kind : uint8_t {
    Truncated = 0,  // "the payload ends in the middle of a value"
    Marker = 1,     // "msgpack marker {:#04x} is not a value of this library"
    NotUtf8 = 2,    // "a string is not UTF-8"
    Trailing = 3,   // "the payload holds more than one value"
  };

  Kind kind;
  uint8_t marker = 0;  // the offending byte, for Marker only

  static PayloadError truncated() { return {Kind::Truncated, 0}; }
  static PayloadError bad_marker(uint8_t byte) { return {Kind::Marker, byte}; }
  // A fixed record's wrong name, wrong array length or out-of-range integer.
  static PayloadError out_of_range() { return {Kind::Marker, 0x00}; }
  static PayloadError not_utf8() { return {Kind::NotUtf8, 0}; }
  static PayloadError trailing() { return {Kind::Trailing, 0}; }

  friend bool operator==(const PayloadError&, const PayloadError&) = default;
};

std::string payload_error_text(PayloadError error);

}  // namespace quorl

template <>
struct fmt::formatter<quorl::PayloadError> : fmt::formatter<std::string> {
  template <class FormatContext>
  auto format(quorl::PayloadError error, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(quorl::payload_error_text(error), ctx);
  }
};
