// The loopback pair of an inbox: a TCP connection on 127.0.0.1 whose native
// end writes the wake bytes and whose loop end the asyncio loop reads.
//
// The listener takes one connection, which must come from the pair's own
// client: a connection from anyone else that came first is refused.
#pragma once

#include "core/base/result.h"

namespace quorl::py {

struct LoopbackPair {
  int native_end;  // the client: non-blocking, with TCP_NODELAY
  int loop_end;    // the accepted socket, as accept gave it
};

struct LoopbackError {
  int error = 0;  // errno of the call that failed; 0 for a stranger
  // Another connection reached the listener before the pair's client.
  bool stranger = false;
};

// A listening socket on 127.0.0.1, on a port the system picks.
Result<int, LoopbackError> listen_loopback();

// Connects a client to `listener`, accepts one connection and checks that
// it is the client's. The listener is closed either way, and so is every
// socket opened when the pair is not made.
Result<LoopbackPair, LoopbackError> pair_on(int listener);

inline Result<LoopbackPair, LoopbackError> open_loopback_pair() {
  QUORL_ASSIGN_OR_RETURN(int listener, listen_loopback());
  return pair_on(listener);
}

}  // namespace quorl::py
