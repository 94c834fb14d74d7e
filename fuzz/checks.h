// Checks shared by the fuzz targets: a failed check aborts, which libFuzzer
// reports as a crash with the input that caused it.
#pragma once

#include <cstdlib>
#include <string_view>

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

}  // namespace quorl::fuzz
