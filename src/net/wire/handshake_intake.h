// Handshake intake: the frames a connection receives before its handshake
// message, taken one at a time until the first envelope, which must be a
// handshake message on stream 1.
//
// Pings that come first are answered (the mux owes the pong) and window
// updates taken; a close frame means the peer gave up. Envelopes that came
// in the same frame behind the message are dropped. The reading and the
// time-out are the caller's.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "net/wire/frame.h"
#include "net/wire/handshake.h"
#include "net/wire/mux.h"

namespace quorl {

// The peer sent a close frame.
struct PeerClosed {};

// Why an exchange ends before its message: the peer closed, or the text of
// a frame, envelope or message error.
using HandshakeIntakeError = std::variant<PeerClosed, std::string>;

// The message `frame` completes, nothing when more frames must come, or why
// the exchange ends. `envelopes` is scratch space the caller keeps between
// calls.
Result<std::optional<Handshake>, HandshakeIntakeError> take_handshake_frame(
    Mux& mux, const FrameView& frame, std::vector<Envelope>& envelopes);

}  // namespace quorl
