// ReturnedRequests: the numbered messages this node returned to their
// origins as WrongOwner, per key and sender.
//
// An origin routes a returned message again after its delay. Should the
// key be this node's by then, a later message of the same sender may have
// come in the meantime, straight to the owner it now is: that message waits
// until each older message of its sender returned from here came again, so
// that the key reads the sender's messages in the order sent. A message is
// kept once, however often it was returned, and only its own coming again
// ends the wait for it: an older message that was never returned goes on
// and ends nothing.
//
// A returned message may go to another node or fail at its origin, so the
// wait for it ends kGrace after its origin was to route it again (its retry
// delay after it was last returned, at most 1 s), and never later than its
// type's write timeout after that, so that the messages that wait for it
// are still delivered, not timed out.
//
// At most kCapacity returned messages are kept at once; past that, the ones
// whose deadline passed are dropped, and a new one is not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/base/duration.h"
#include "core/membership/node_id.h"
#include "net/runtime/clock.h"

namespace quorl {

class ReturnedRequests {
 public:
  static constexpr size_t kCapacity = 4096;
  static constexpr Duration kGrace = Duration::from_millis(1000);
  // What oldest_out gives when none is out.
  static constexpr uint64_t kNoneOut = std::numeric_limits<uint64_t>::max();

  // What becomes of a numbered message for a key this node owns.
  enum class Verdict {
    kDeliver,   // no older message of its sender is out
    kWait,      // older ones are out: it waits for them, until a deadline
    kCameAgain  // it was out itself, and no older one is
  };

  // Notes `sent` of `sender`, returned at `now`, which its origin routes
  // again after `retry_delay`.
  void note(const ActorKey& key, const NodeId& sender, uint64_t sent, SteadyInstant now, Duration retry_delay,
            Duration write_timeout);
  // The verdict on `sent` of `sender` for `key` at `now`; a message that
  // was out is out no longer. `until` is set to the deadline of one that
  // waits.
  Verdict check(const ActorKeyView& key, const NodeId& sender, uint64_t sent, SteadyInstant now,
                SteadyInstant& until);
  // The lowest number of the sender's messages for `key` still out at
  // `now`, or kNoneOut.
  uint64_t oldest_out(const ActorKeyView& key, const NodeId& sender, SteadyInstant now) const;

  // The messages kept.
  size_t size() const { return size_; }

 private:
  struct Out {
    uint64_t sent;
    SteadyInstant until;
  };
  struct SenderOut {
    NodeId sender;
    std::vector<Out> out;  // by number
  };
  using Senders = std::vector<SenderOut>;

  const SenderOut* find(const ActorKeyView& key, const NodeId& sender) const;
  SenderOut* find(const ActorKeyView& key, const NodeId& sender);
  void drop_ended(SteadyInstant now);

  std::map<ActorKey, Senders, ActorKeyLess> out_;
  size_t size_ = 0;
};

}  // namespace quorl
