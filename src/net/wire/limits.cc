#include "net/wire/limits.h"

#include <fmt/format.h>

namespace quorl {

Result<Limits, std::string> Limits::make(uint64_t frame, uint64_t message, uint64_t window) {
  if (frame == 0) {
    return fail(std::string("limits.frame is 0, and a frame of no bytes would never carry a message"));
  }
  if (frame > kLargestFrame) {
    return fail(fmt::format("limits.frame is {}, above the {} bytes a frame header can state", frame,
                            kLargestFrame));
  }
  if (message < kSmallestMessage) {
    return fail(fmt::format("limits.message is {}, below the {} bytes the transport needs", message,
                            kSmallestMessage));
  }
  if (message > kLargestMessage) {
    return fail(fmt::format("limits.message is {}, above the {} bytes an envelope can hold", message,
                            kLargestMessage));
  }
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
