// InboxEvent: an item of a node's inbound channel, which the node task alone
// reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "core/base/bytes.h"
#include "net/runtime/channel.h"
#include "net/wire/mux.h"

namespace quorl {

class Connection;

// An envelope a connection read. The node returns `credit` to the connection
// (Connection::release) as soon as it takes the event: until then the
// peer's send window on `stream` stays that much smaller.
struct Received {
  std::string name;
  Bytes payload;
  StreamId stream = 0;
  uint64_t credit = 0;
  std::shared_ptr<Connection> connection;
};

// An envelope the node sent to itself.
struct Local {
  std::string name;
  Bytes payload;
};

// A node refused a dial to an address the node sent to.
struct DialRefused {
  std::string address;  // as dialled
  std::string reason;   // the refusing node's

  // "{address} refused the connection: {reason}"
  std::string text() const;
};

// A dial to an address the node sent to failed before any node answered
// its hello: nothing listens there, the name does not resolve, the
// connection or the handshake timed out or broke.
struct DialFailed {
  std::string address;  // as dialled
  std::string reason;
};

using InboxEvent = std::variant<Received, Local, DialRefused, DialFailed>;
using InboxSender = Sender<InboxEvent>;

}  // namespace quorl
