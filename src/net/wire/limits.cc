/*
 * Checks the three sizes in the order frame, message, window and stops at the first one out of
 * range, so make(0, 0, 0) names only limits.frame. The Limits is filled in after every check has
 * passed.
 */
#include "net/wire/limits.h"

#include <fmt/format.h>

#include "net/wire/compression.h"

namespace quorl {

Result<Limits, std::string> Limits::make(uint64_t frame, uint64_t message, uint64_t window) {
  if (frame == 0) {
    return fail(
        std::string("limits.frame is 0, and a frame of no bytes would never carry a message"));
  }
  // Below the 32 bits of a frame header's length, too.
  if (const uint64_t largest = largest_compressible_chunk(); frame > largest) {
    return fail(fmt::format(
        "limits.frame is {}, above the {} bytes a frame can take for every codec to compress it",
        frame, largest));
  }
  if (message < kSmallestMessage) {
    return fail(fmt::format("limits.message is {}, below the {} bytes the transport needs", message,
                            kSmallestMessage));
  }
  if (message > kLargestMessage) {
    return fail(fmt::format("limits.message is {}, above the {} bytes an envelope can hold",
                            message, kLargestMessage));
  }
  // Zero is the one window refused: there is no upper bound, and no comparison with the frame or
  // message size.
  if (window == 0) {
    return fail(std::string("limits.window is 0, and a stream with no window would never send"));
  }
  Limits limits;
  limits.frame_ = frame;
  limits.message_ = message;
  limits.window_ = window;
  return limits;
}

}  // namespace quorl
