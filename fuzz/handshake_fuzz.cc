// Plays one side of the hello exchange against arbitrary bytes from the
// peer, as a connection does before it starts: the frame decoder, the mux
// on stream 1, the handshake message; as an acceptor the check of the hello
// and the answer, as a dialler the acknowledgement's codec; then the frames
// that follow under that codec. Bad bytes must end in one of the receive
// path's texts or a handshake error: never a crash, a hang or an envelope
// above the limits. Everything this side sends must decode as frames, and an
// answer as the message it is.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "checks.h"
#include "net/wire/frame.h"
#include "net/wire/handshake.h"
#include "net/wire/handshake_intake.h"
#include "net/wire/mux.h"

namespace quorl {
namespace {

using fuzz::check;
using fuzz::starts_with;

bool is_handshake_error(std::string_view text) {
  return fuzz::is_receive_error(text) || starts_with(text, "malformed handshake message ") ||
         (starts_with(text, "envelope on stream ") && text.ends_with(" before the handshake"));
}

// The frames a flush sends decode, whole; the first envelope on stream 1, if
// any, is `expected`.
void check_sent(Mux& mux, const Handshake* expected) {
  Mux peer(mux.limits(), 0);
  std::vector<Envelope> envelopes;
  bool found = expected == nullptr;
  fuzz::take_frames(mux.flush(), mux.limits().frame(), [&](const FrameView& frame) {
    auto taken = take_handshake_frame(peer, frame, envelopes);
    check(taken.ok());
    if (*taken) {
      check(!found && **taken == *expected);
      found = true;
    }
  });
  check(found);
}

TransportSettings own_settings(uint8_t config) {
  TransportSettings own;
  own.address = "10.0.0.1:7000";
  own.incarnation.fill(1);
  if (config & 0x02) own.codecs = {Codec::Zlib};
  if (config & 0x04) own.codecs.clear();
  return own;
}

class Side {
 public:
  explicit Side(uint8_t config) : own_(own_settings(config)), mux_(own_.limits, 0), acceptor_(config & 0x01) {
    if (acceptor_) return;
    const Handshake hello =
        Hello{own_.cluster_name, own_.address, own_.incarnation, own_.codecs,
              own_.limits.frame(), own_.limits.message(), own_.limits.window()};
    const EncodedHandshake encoded = encode_handshake(hello);
    mux_.write_envelope(kHandshakeStream, encoded.kind, encoded.payload);
    check_sent(mux_, &hello);
  }

  // Takes one frame; false once the connection would end.
  bool take(const FrameView& frame) {
    if (!answered_) return take_before(frame);
    envelopes_.clear();
    auto received = mux_.receive_into(frame, envelopes_);
    if (!received.ok()) {
      check(fuzz::is_receive_error(received.error()));
      return false;
    }
    for (const Envelope& envelope : envelopes_) {
      check(envelope.payload.size() <= own_.limits.message());
      // A handshake message after the handshake ends the connection.
      if (envelope.stream == kHandshakeStream) return false;
      mux_.release(envelope.stream, envelope.credit);
    }
    check_sent(mux_, nullptr);
    return true;
  }

 private:
  bool take_before(const FrameView& frame) {
    auto taken = take_handshake_frame(mux_, frame, envelopes_);
    if (!taken.ok()) {
      if (const auto* text = std::get_if<std::string>(&taken.error())) {
        check(is_handshake_error(*text));
      }
      return false;
    }
    if (!*taken) return true;
    const Handshake& message = **taken;
    if (!acceptor_) {
      const auto* ack = std::get_if<HelloAck>(&message);
      if (ack == nullptr) return false;
      mux_.set_codec(ack->codec);
      answered_ = true;
      return true;
    }
    const auto* hello = std::get_if<Hello>(&message);
    if (hello == nullptr) return false;
    auto checked = check_hello(*hello, own_);
    const Handshake answer = checked.ok() ? Handshake(*checked) : Handshake(HelloReject{checked.error()});
    const EncodedHandshake encoded = encode_handshake(answer);
    mux_.write_envelope(kHandshakeStream, encoded.kind, encoded.payload);
    check_sent(mux_, &answer);
    if (!checked.ok()) return false;
    mux_.set_codec(checked->codec);
    answered_ = true;
    return true;
  }

  TransportSettings own_;
  Mux mux_;
  bool acceptor_;
  bool answered_ = false;
  std::vector<Envelope> envelopes_;
};

}  // namespace
}  // namespace quorl

// The first byte chooses the side (acceptor or dialler), the codecs this
// side has and the size of the pieces the rest arrives in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorl;
  if (size == 0) return 0;
  const uint8_t config = data[0];
  const size_t piece = size_t{1} << ((config >> 3) & 0x0f);
  Side side(config);
  FrameReader reader(Limits().frame());
  for (size_t at = 1; at < size; at += piece) {
    reader.append(ByteView(data + at, std::min(piece, size - at)));
    for (;;) {
      auto frame = reader.next();
      if (!frame.ok()) {
        check(fuzz::is_frame_error(frame.error()));
        return 0;
      }
      if (!frame->has_value()) break;
      if (!side.take(**frame)) return 0;
    }
  }
  return 0;
}
