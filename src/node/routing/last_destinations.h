// LastDestinations: where this node sent its newest numbered message to
// each key, for a while.
//
// A node sends a key's messages to the owner its view shows. When that
// changes, a message sent to the previous node may not be read there: that
// node may pass it on to the key's owner, or hand it back to be sent again,
// and so may the sender's link to it hold it for seconds (a dial to a
// member just started again waits out its back-off). Meanwhile the sender's
// next message goes straight to the new owner. That message carries the
// previous one's number (RoutedRequest::follows), and the new owner reads
// it only once the previous one came, or could no longer come (see
// HandedBack).
//
// An entry lasts the key's write timeout from its last message: a message
// is failed, or read, by then. An answer to the newest message, an ask,
// ends it: the node that answered read what this node had sent it before. At most kCapacity keys are kept; past that,
// the ended entries are dropped, and all of them when fewer than half
// ended, so that a drop costs each note a constant share. A key dropped
// early only loses its next message's number of the previous one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "core/actor/actor_key.h"
#include "core/base/duration.h"
#include "core/membership/node_id.h"
#include "net/runtime/clock.h"

namespace quorl {

class LastDestinations {
 public:
  static constexpr size_t kCapacity = 65536;

  struct Previous {
    NodeId node;
    uint64_t sent = 0;
  };

  // Notes that this node sent its message numbered `sent` for `key` to
  // `to` at `now` (an ask of its own numbered `ask`), kept for `lasting`. Gives the newest message it sent the
  // key before, when that went to another node and is numbered below
  // `sent`. A message numbered below the newest noted (an older one sent
  // again) changes nothing.
  std::optional<Previous> note(const ActorKey& key, const NodeId& to, uint64_t sent, SteadyInstant now,
                               Duration lasting, std::optional<int64_t> ask = std::nullopt);
  // The ask `ask` to `key` was answered.
  void answered(const ActorKeyView& key, int64_t ask);

  size_t size() const { return by_key_.size(); }

 private:
  struct Entry {
    NodeId node;
    uint64_t sent = 0;
    SteadyInstant until;
    std::optional<int64_t> ask;
  };

  void make_room(SteadyInstant now);

  std::map<ActorKey, Entry, ActorKeyLess> by_key_;
};

}  // namespace quorl
