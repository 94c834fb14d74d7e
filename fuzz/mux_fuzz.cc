// Feeds arbitrary bytes to a connection's receive path: the frame decoder,
// then the multiplexer with each codec. Bad bytes must end in one of the
// texts of the frame decoder, the multiplexer or the codecs: never a crash, a
// hang, an envelope above the message limit or unbounded memory. Between
// frames the mux flushes, and what it sends must itself decode.
#include <cstdint>
#include <string_view>

#include "checks.h"
#include "core/base/utf8.h"
#include "net/wire/frame.h"
#include "net/wire/mux.h"

namespace quorl {
namespace {

using fuzz::check;
using fuzz::is_receive_error;

// What the mux sends must be well-formed frames within the limit.
void check_flush(Mux& mux) {
  fuzz::take_frames(mux.flush(), mux.limits().frame(), [](const FrameView&) {});
}

Limits limits_of(uint8_t config) {
  if (!(config & 0x04)) return Limits();
  auto small = Limits::make(4096, Limits::kSmallestMessage, 8192);
  check(small.ok());
  return *small;
}

}  // namespace
}  // namespace quorl

// The first byte chooses the codec, the limits, and whether the node holds
// the credit of what it receives; the rest is what the peer sent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  if (size == 0) return 0;
  const uint8_t config = data[0];
  const Limits limits = limits_of(config);
  const bool hold = config & 0x08;
  Mux mux(limits, 0);
  mux.set_codec(fuzz::codec_of(config));
  FrameReader reader(limits.frame());
  reader.append(ByteView(data + 1, size - 1));
  std::vector<Envelope> envelopes;
  for (;;) {
    auto frame = reader.next();
    if (!frame.ok()) {
      check(is_receive_error(frame.error()));
      break;
    }
    if (!frame->has_value()) break;
    envelopes.clear();
    auto received = mux.receive_into(**frame, envelopes);
    if (!received.ok()) {
      check(is_receive_error(received.error()));
      check(envelopes.empty());
      break;
    }
    for (const Envelope& envelope : envelopes) {
      check(envelope.payload.size() <= limits.message());
      check(envelope.name.size() <= 255);
      check(is_utf8(reinterpret_cast<const uint8_t*>(envelope.name.data()), envelope.name.size()));
      check(envelope.stream == 1 || envelope.stream == 3 || envelope.stream == 5);
      if (!hold) mux.release(envelope.stream, envelope.credit);
    }
    check_flush(mux);
  }
  return 0;
}
