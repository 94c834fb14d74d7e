// Limits: the sizes both ends of a connection must share, and the fixed
// timings of connections, dials and handshakes.
//
// The three sizes can only be built through Limits::make, which refuses the
// values that would break the transport: a connection is never handed a frame
// or window of zero bytes, a frame the codecs cannot compress in one call, or
// a message limit the envelope format cannot carry.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/duration.h"
#include "core/base/result.h"

namespace quorl {

class Limits {
 public:
  static constexpr uint64_t kDefaultFrame = 262144;
  static constexpr uint64_t kDefaultMessage = 4194304;
  static constexpr uint64_t kDefaultWindow = 262144;
  // The node keeps 65536 bytes of every message for its own records and cuts
  // a key's state into parts of the rest. A part holds a page's name, 16
  // bytes of framing and at least one byte of the page, and the longest name
  // the node gives a page itself is "@schedules", of 10 bytes.
  static constexpr uint64_t kSmallestMessage = 65563;
  // An envelope states 1 + name length + payload length in 32 bits, and a
  // name takes up to 255 bytes.
  static constexpr uint64_t kLargestMessage = 4294967295 - 256;

  // The default sizes: frame 262144, message 4194304, window 262144.
  Limits() = default;

  // The sizes of the `limits` option, or the text naming the first one that
  // the transport cannot work with.
  static Result<Limits, std::string> make(uint64_t frame, uint64_t message, uint64_t window);

  // The largest payload a frame may carry.
  uint64_t frame() const { return frame_; }
  // The largest envelope payload.
  uint64_t message() const { return message_; }
  // The initial flow-control window of every stream, both ways.
  uint64_t window() const { return window_; }
  // The most a connection queues for its peer: past it, the peer takes too
  // little of what it is sent, and the connection is closed.
  uint64_t backlog() const { return kBacklogMessages * message_; }

  static constexpr uint64_t kBacklogMessages = 64;

  // Fixed timings, which no option changes.
  Duration ping_after{15, 0};
  Duration ping_timeout{5, 0};
  Duration handshake_timeout{5, 0};
  Duration connect_timeout{5, 0};
  Duration redial_first = Duration::from_millis(100);
  Duration redial_limit{15, 0};

  friend bool operator==(const Limits&, const Limits&) = default;

 private:
  uint64_t frame_ = kDefaultFrame;
  uint64_t message_ = kDefaultMessage;
  uint64_t window_ = kDefaultWindow;
};

}  // namespace quorl
