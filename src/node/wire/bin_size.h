// Measuring a payload without copying its large byte string: the payload is
// written with an empty bin in its place, and the bin's own size is added.
#pragma once

#include <cstdint>

namespace quorl {

// The bytes a bin of `length` bytes takes beyond an empty one (2 bytes): the
// data, and the growth of its header to 3 or 5 bytes.
inline uint64_t bin_extra_bytes(uint64_t length) {
  return length + (length < 256 ? 0 : length < 65536 ? 1 : 3);
}

}  // namespace quorl
