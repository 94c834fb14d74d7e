// HandedBack: the numbered messages this node handed back to their origins
// as WrongOwner, per key and sender.
//
// An origin routes a handed-back message again after its delay. Should the
// key be this node's by then, a later message of the same sender may have
// come in the meantime, straight to the owner it now is: that message waits
// for the ones handed back, so that the key reads the sender's messages in
// the order sent. The wait ends once every handed-back message came again,
// or at its deadline, since a handed-back message may go to another node or
// fail at its origin.
//
// At most kCapacity senders' waits are kept at once; past that, the ones
// whose deadline passed are dropped, and a new one is not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/membership/node_id.h"
#include "net/runtime/clock.h"

namespace quorl {

class HandedBack {
 public:
  static constexpr size_t kCapacity = 4096;

  // What becomes of a numbered message for a key this node owns.
  enum class Verdict {
    kDeliver,       // nothing of its sender waits to come again
    kWait,          // it waits, until the deadline, for older ones handed back
    kCameAgain,     // one of those handed back, with more of them still out
    kLastCameAgain  // the last of them: the waiting ones may go on
  };

  // Notes `sent` of `sender`, handed back at `now`; the later messages of
  // the sender wait for it at most until `until`.
  void note(const ActorKey& key, const NodeId& sender, uint64_t sent, SteadyInstant now, SteadyInstant until);
  // The verdict on `sent` of `sender` for `key`, at `now`; `until` is set
  // to the deadline of a message that waits.
  Verdict check(const ActorKeyView& key, const NodeId& sender, uint64_t sent, SteadyInstant now,
                SteadyInstant& until);
  // Whether `sent` of `sender` for `key` still waits at `now`, as check
  // would find, without counting anything; `until` as there.
  bool holds(const ActorKeyView& key, const NodeId& sender, uint64_t sent, SteadyInstant now,
             SteadyInstant& until) const;

  size_t size() const { return size_; }

 private:
  struct Out {
    NodeId sender;
    uint64_t highest = 0;    // the highest number handed back
    uint32_t pending = 0;    // how many have not come again
    SteadyInstant until;
  };

  void drop_ended(SteadyInstant now);

  std::map<ActorKey, std::vector<Out>, ActorKeyLess> out_;
  size_t size_ = 0;
};

}  // namespace quorl
