// TransportConfig: a node's transport configuration, built once at node start
// and read by the pool and every task it starts: the settings of the byte
// formats, plus what needs the run time or TLS.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include "net/wire/peer_event.h"
#include "net/wire/transport_settings.h"

namespace quorl {

// Given the address a dial is for, yields the address to connect to. A dial
// awaits it without a time limit of its own; an exception it throws fails the
// dial.
using AddressMap = std::function<asio::awaitable<std::string>(std::string address)>;

// Tells the node about a peer. Called on any worker thread, never under the
// pool's lock; it must not wait.
using PeerEventHook = std::function<void(PeerEvent event)>;

struct TransportConfig : TransportSettings {
  // Present when the cluster runs TLS: every dial's client configuration.
  std::shared_ptr<asio::ssl::context> tls_client;
  // Absent (empty): a dial connects to the address it was given.
  AddressMap address_map;
  // Absent (empty): peer events are dropped.
  PeerEventHook peer_event_hook;
  // The channel whose envelopes the node routes again when they come back
  // undelivered: once one for an identity that no longer runs at an
  // address comes back, the later ones on it to that address come back
  // with it, in the order sent, rather than overtake it. Empty: none.
  std::string rerouted_channel;
};

}  // namespace quorl
