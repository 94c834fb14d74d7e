/*
 * Turns a PayloadError into its message; the marker byte shows only for Marker, so out_of_range()
 * reads as marker 0x00.
 */
#include "core/msgpack/payload_error.h"

namespace quorl {

std::string payload_error_text(PayloadError error) {
  switch (error.kind) {
    case PayloadError::Kind::Truncated:
      return "the payload ends in the middle of a value";
    case PayloadError::Kind::Marker:
      return fmt::format("msgpack marker {:#04x} is not a value of this library", error.marker);
    case PayloadError::Kind::NotUtf8:
      return "a string is not UTF-8";
    case PayloadError::Kind::Trailing:
      return "the payload holds more than one value";
  }
  // Reached only if kind holds a value that is none of the enumerators.
  return "the payload ends in the middle of a value";
}

}  // namespace quorl
