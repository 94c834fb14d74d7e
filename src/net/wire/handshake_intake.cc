/*
 * Hands one frame to the mux and, once that yields an envelope, returns its credit and decodes it
 * as the handshake message.
 */
#include "net/wire/handshake_intake.h"

#include <fmt/format.h>

namespace quorl {

Result<std::optional<Handshake>, HandshakeIntakeError> take_handshake_frame(
    Mux& mux, const FrameView& frame, std::vector<Envelope>& envelopes) {
  // Tested before the mux sees the frame, because the mux accepts a close without effect and the
  // caller would be told to wait for more frames.
  if (frame.type == FrameType::Close) return fail(HandshakeIntakeError(PeerClosed{}));
  envelopes.clear();
  auto received = mux.receive_into(frame, envelopes);
  if (!received.ok()) return fail(HandshakeIntakeError(std::move(received).error()));
  if (envelopes.empty()) return std::optional<Handshake>();
  const Envelope& first = envelopes.front();
  if (first.stream != kHandshakeStream) {
    return fail(HandshakeIntakeError(
        fmt::format("envelope on stream {} before the handshake", first.stream)));
  }
  mux.release(kHandshakeStream, first.credit);
  auto message = decode_handshake(first.name, first.payload);
  if (!message.ok()) return fail(HandshakeIntakeError(std::move(message).error()));
  return std::optional<Handshake>(std::move(message).value());
}

}  // namespace quorl
