// EnvelopeSender: the one way a node's envelopes leave it. The node task
// hands its node the transport's context, which sends through the pool; a
// simulation hands it a network of its own. A send never waits and reports
// nothing: a refused or lost envelope is recovered by the protocol that sent
// it (a resend, a time-out).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "net/send_target.h"
#include "net/wire/peer_event.h"

namespace quorl {

class EnvelopeSender {
 public:
  // The payload is lent for the call only: a sender copies what it keeps,
  // so that the caller may write the next payload into the same buffer.
  virtual void send(const SendTarget& target, std::string_view channel, ByteView payload) const = 0;
  // The bytes sent to `peer` that still wait to leave: a sender of long
  // streams paces itself by it.
  virtual uint64_t queued(const NodeId& peer) const = 0;
  // Takes back, in the order sent, the envelopes on `channel` for `peer`
  // that still wait for a dial to it: a node that no longer sends to the
  // peer sends them on elsewhere, ahead of anything newer.
  virtual std::vector<Undelivered> take_back(const NodeId& peer, std::string_view channel) const {
    (void)peer;
    (void)channel;
    return {};
  }
  // Lets no new client in from now on (a leaving node) and returns the
  // clients that may have written to the node: it waits for each to learn
  // of the leave. A transport without clients has none.
  virtual std::vector<NodeId> close_to_clients() const { return {}; }
  // Whether the node may take the messages it sends itself in place rather
  // than send them: true for a transport that hands them back through the
  // node's own queue, with nothing between; false for one that may delay
  // them (a simulation's network), which must then carry them.
  virtual bool takes_own_messages_in_place() const { return false; }
  // Lets what was sent so far leave now, before the caller goes on with a
  // long piece of work: a transport whose connections write on the
  // caller's own thread would hold it until that work ends.
  virtual void let_out() const {}

 protected:
  ~EnvelopeSender() = default;
};

}  // namespace quorl
