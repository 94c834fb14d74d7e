// Feeds arbitrary bytes, in pieces of varying size, to the frame decoder.
// Bad bytes must end in one of the decoder's error texts: never a crash, a
// hang, a frame above the limit or a read past the buffer. Every frame
// decoded must encode and decode to itself.
#include <algorithm>
#include <cstdint>

#include "checks.h"
#include "net/wire/frame.h"

namespace quorl {
namespace {

using fuzz::check;
using fuzz::is_frame_error;

void check_round_trip(const Frame& frame, uint64_t limit) {
  Bytes encoded;
  frame.encode(encoded);
  FrameReader again(limit);
  again.append(encoded);
  auto decoded = Frame::decode(again);
  check(decoded.ok() && decoded->has_value() && **decoded == frame);
  // Nothing left over; the reader compacts, so its count may have restarted.
  check(again.consumed() == again.buffered());
}

// Decodes everything the reader holds; false once an error ended the stream.
bool drain(FrameReader& reader, bool in_place) {
  for (;;) {
    if (in_place) {
      auto frame = reader.next();
      if (!frame.ok()) {
        check(is_frame_error(frame.error()));
        return false;
      }
      if (!frame->has_value()) return true;
      check((*frame)->payload.size() <= reader.limit());
    } else {
      auto frame = Frame::decode(reader);
      if (!frame.ok()) {
        check(is_frame_error(frame.error()));
        return false;
      }
      if (!frame->has_value()) return true;
      check_round_trip(**frame, reader.limit());
    }
    check(reader.consumed() <= reader.buffered());
  }
}

}  // namespace
}  // namespace quorl

// The first byte chooses how the rest is cut into pieces, the frame limit and
// whether frames are decoded in place or copied out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t config = data[0];
  const size_t piece = 1 + (config & 0x1f);
  const uint64_t limit = (config & 0x20) ? 262144 : 64;
  const bool in_place = config & 0x40;
  quorl::FrameReader reader(limit);
  for (size_t at = 1; at < size; at += piece) {
    const size_t length = std::min(piece, size - at);
    reader.append(quorl::ByteView(data + at, length));
    if (!quorl::drain(reader, in_place)) break;
  }
  return 0;
}
