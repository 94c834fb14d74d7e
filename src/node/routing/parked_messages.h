// ParkedMessages: requests that wait on this node for their key's owner, per
// key in arrival order, except that a message goes ahead of those its sender
// numbered after it.
//
// A message waits while its key has no usable owner yet, while older
// messages of its key wait, and for its delay after a WrongOwner. A message
// parked `ahead` goes before every message of its key parked without, and
// behind those parked ahead before it: the queue of an activation that
// ended, or what the key's previous owner passed on. Each has
// the instant it becomes due and the instant it expires: the parking
// instant plus its type's write timeout, and, once its key waited for a
// move, plus that move's wait (key_move.h). The node looks at them at most
// every 10 ms; a key gives up messages only from the front of its queue, so its
// messages leave in the order they came.
//
// The node parks at most kCapacity messages, and at most kByteBudget bytes
// of them (a message larger than the budget waits only alone), so that
// peers that send requests for keys without an owner hold the node to that.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/actor/sender_marks.h"
#include "core/base/duration.h"
#include "net/runtime/clock.h"
#include "net/seeded_hash.h"
#include "node/wire/actors_message.h"

namespace quorl {

class ParkedMessages {
 public:
  static constexpr size_t kCapacity = 100000;
  static constexpr uint64_t kByteBudget = 64 * 1024 * 1024;
  // How often the node examines its parked messages.
  static constexpr Duration kCheckEvery = Duration::from_millis(10);

  struct Taken {
    bool expired;
    RoutedRequest routed;
  };

  // The caller checks full() and over_budget() first, for a message that
  // is not `ahead`.
  void park(RoutedRequest routed, SteadyInstant now, Duration delay, Duration write_timeout,
            bool ahead = false);

  bool contains(const ActorKeyView& key) const;
  // Removes the asks of the key whose reply target is `request`; true when
  // one was removed.
  bool unpark(const actors::Cancel& cancel);
  std::vector<ActorKey> keys() const;
  // Makes the key's messages that `sender` numbered below `below` due by
  // `now`.
  void make_due(const ActorKeyView& key, const NodeId& sender, uint64_t below, SteadyInstant now);
  // From the front of the key's queue: the expired messages, and while
  // `not_yet` is false the due ones, up to the first message that stays.
  // A key that waits for a move gives its messages `move_wait` longer,
  // until its queue empties.
  std::vector<Taken> take_key(const ActorKey& key, bool not_yet, SteadyInstant now,
                              Duration move_wait = Duration{});
  // Takes every message that another node than `self` sent first, each
  // key's in order.
  std::vector<RoutedRequest> take_sent_by_others(const NodeId& self);

  size_t count() const { return count_; }
  // The bytes the parked requests take between two nodes.
  uint64_t bytes() const { return bytes_; }
  bool full() const { return count_ >= kCapacity; }
  // Whether parking `routed` too would pass kByteBudget.
  bool over_budget(const RoutedRequest& routed) const;
  // When the messages are to be examined next; none while none is parked.
  std::optional<SteadyInstant> next_check() const;
  void checked(SteadyInstant now) { last_check_ = now; }

 private:
  struct Parked {
    RoutedRequest routed;
    SteadyInstant due;
    SteadyInstant expires;
    uint64_t bytes;
    bool ahead = false;
  };

  // A key's messages leave from `ahead` first, then from `behind`: a
  // message parked ahead joins the back of `ahead` at the cost of a message
  // parked at the back, however many wait behind.
  struct KeyQueue {
    explicit KeyQueue(const SeededHash& hash) : marks(hash) {}

    bool empty() const { return ahead.empty() && behind.empty(); }
    size_t size() const { return ahead.size() + behind.size(); }

    std::deque<Parked> ahead;
    std::deque<Parked> behind;
    SenderMarks<SeededHash> marks;
    Duration move_wait;
  };

  // Parks `parked` in its key's queue: at the back of its part, but ahead
  // of the messages its sender numbered after it, in `behind` or, for one
  // not parked ahead, in `ahead` too.
  static void place(KeyQueue& queue, Parked parked);
  // Where a message numbered `sent` by `sender` goes in `part`: ahead of
  // the messages its sender numbered after it, behind everything else.
  // `older` tells whether the part holds an older message of the sender
  // before that place.
  static size_t place_in(const std::deque<Parked>& part, const NodeId& sender, uint64_t sent, bool& older);
  // Forgets the bytes of a message that leaves.
  void leave(const Parked& parked);

  SeededHash hash_ = SeededHash::random();
  std::map<ActorKey, KeyQueue, ActorKeyLess> queues_;
  size_t count_ = 0;
  uint64_t bytes_ = 0;
  std::optional<SteadyInstant> last_check_;
};

}  // namespace quorl
