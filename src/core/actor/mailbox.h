// Mailbox: the bounded queue of messages delivered to an activation and not
// yet read by its body.
//
// A mailbox may have a bound; when a message finds it full, a type that
// refuses hands the message back, and a type that waits keeps the ask's reply
// target as a waiter, to be answered "full" once the body reads again. The
// messages themselves are opaque here: the mailbox reads only their reply
// targets. The activation code answers and reports whatever an operation
// hands back or releases.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/boxed_optional.h"
#include "core/actor/request_ref.h"
#include "core/actor/sender_marks.h"
#include "core/membership/node_id.h"
#include "core/placement/ring_queue.h"

namespace quorl {

// A message as the activation code holds it, with its reply target, kept
// apart so that a queued tell takes little room.
template <class Message>
struct QueuedMessage {
  Message message;
  BoxedOptional<RequestRef> reply_to;  // none for a tell
};

template <class Message>
class Mailbox {
 public:
  // A queued message with the number of messages accepted before it.
  struct Entry {
    uint64_t sequence;
    QueuedMessage<Message> queued;
  };

  struct Queued {};
  struct WaiterQueued {};
  struct Refused {
    QueuedMessage<Message> queued;
  };
  // A copy of a message the mailbox took before, dropped.
  struct Repeated {};
  using PushResult = std::variant<Queued, WaiterQueued, Refused, Repeated>;

  struct Popped {
    std::optional<Entry> entry;
    std::vector<RequestRef> released_waiters;
  };

  struct Drained {
    std::vector<Entry> entries;
    std::vector<RequestRef> waiters;
  };

  struct Removed {
    std::vector<RequestRef> released_waiters;
  };
  struct RemovedWaiter {};
  struct NotFound {};
  using RemoveResult = std::variant<Removed, RemovedWaiter, NotFound>;

  // `bound` none is unbounded; a type never has the bound 0.
  Mailbox(std::optional<size_t> bound, bool wait_when_full)
      : bound_(bound), wait_when_full_(wait_when_full) {}

  PushResult push(QueuedMessage<Message> queued) {
    if (!full()) {
      entries_.push_back(Entry{accepted_count_++, std::move(queued)});
      return Queued{};
    }
    return refuse(std::move(queued));
  }

  // How a queued message stands to one being pushed.
  enum class Order { kBefore, kAfter, kUnordered, kSame };

  // Queues a message ahead of the queued ones it must precede. `compare`
  // tells of a queued message whether it goes before the new one, after
  // it, is not ordered against it, or is the same message; it is asked from
  // the newest back, up to the first that goes before. The new message goes
  // ahead of the oldest one that goes after it, and takes its arrival
  // sequence, so that sequences never decrease from the front; a copy of a
  // queued one is dropped.
  template <class Compare>
  PushResult push_ordered(QueuedMessage<Message> queued, Compare compare) {
    if (!full()) {
      size_t place = entries_.size();
      for (size_t i = entries_.size(); i > 0; --i) {
        const Order order = compare(entries_[i - 1].queued.message);
        if (order == Order::kBefore) break;
        if (order == Order::kSame) return Repeated{};
        if (order == Order::kAfter) place = i - 1;
      }
      if (place == entries_.size()) {
        entries_.push_back(Entry{accepted_count_++, std::move(queued)});
      } else {
        ++accepted_count_;
        entries_.insert(place, Entry{entries_[place].sequence, std::move(queued)});
      }
      return Queued{};
    }
    return refuse(std::move(queued));
  }

  // Queues a message behind the messages its sender numbered before it and
  // ahead of those it numbered after it. `numbered(message)` gives a
  // message's sender (null: this node) and number (0: none); `marks` are
  // this mailbox's, and are rebuilt here when due. A message in order goes
  // to the back at once. A message whose sender and number the mailbox
  // took before (its mark, or one still queued) is a copy, which a network
  // or a hand-back delivered again: it is dropped, so that the body reads
  // each message once.
  template <class Hash, class Numbered>
  PushResult push_numbered(QueuedMessage<Message> queued, SenderMarks<Hash>& marks, Numbered numbered) {
    const std::pair<const NodeId*, uint64_t> mark = numbered(queued.message);
    const uint64_t sent = mark.second;
    if (sent == 0) return push(std::move(queued));
    if (mark.first != nullptr && marks.rebuild_due(entries_.size())) {
      marks.rebuild([&](auto keep) {
        for (size_t i = 0; i < entries_.size(); ++i) {
          const std::pair<const NodeId*, uint64_t> queued_mark = numbered(entries_[i].queued.message);
          if (queued_mark.second != 0) keep(queued_mark.first, queued_mark.second);
        }
      });
    }
    switch (marks.standing(mark.first, sent)) {
      case SenderMarks<Hash>::Standing::kLast:
        return push(std::move(queued));
      case SenderMarks<Hash>::Standing::kSame:
        return Repeated{};
      case SenderMarks<Hash>::Standing::kEarlier:
        break;
    }
    // Copied: the sender may live in the message, which moves below.
    const std::optional<NodeId> sender = mark.first ? std::optional<NodeId>(*mark.first) : std::nullopt;
    return push_ordered(std::move(queued), [&](const Message& message) {
      const std::pair<const NodeId*, uint64_t> other = numbered(message);
      const bool same = other.first == nullptr ? !sender : sender && *other.first == *sender;
      if (other.second == 0 || !same) return Order::kUnordered;
      if (other.second == sent) return Order::kSame;
      return other.second < sent ? Order::kBefore : Order::kAfter;
    });
  }

  // The oldest message and the oldest waiter; with no message, every waiter.
  Popped pop() {
    Popped popped;
    if (entries_.empty()) {
      popped.released_waiters.assign(std::make_move_iterator(waiters_.begin()),
                                     std::make_move_iterator(waiters_.end()));
      waiters_.clear();
      return popped;
    }
    popped.entry = entries_.pop_front();
    popped.released_waiters = release_oldest_waiter();
    return popped;
  }

  // Every message and every waiter, oldest first; the mailbox is left empty.
  Drained drain() {
    Drained drained{
        entries_.take_all(),
        {std::make_move_iterator(waiters_.begin()), std::make_move_iterator(waiters_.end())}};
    waiters_.clear();
    return drained;
  }

  // Every queued ask and every waiter, oldest first; the tells stay queued
  // in their order.
  Drained take_asks() {
    Drained taken;
    for (Entry& entry : entries_.take_all()) {
      if (entry.queued.reply_to) {
        taken.entries.push_back(std::move(entry));
      } else {
        entries_.push_back(std::move(entry));
      }
    }
    taken.waiters.assign(std::make_move_iterator(waiters_.begin()),
                         std::make_move_iterator(waiters_.end()));
    waiters_.clear();
    return taken;
  }

  // Cancels the oldest message, else the oldest waiter, that answers to
  // `reply_to`; a tell never matches. A removed message is dropped and makes
  // room for a waiter.
  RemoveResult remove(const RequestRef& reply_to) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].queued.reply_to == reply_to) {
        entries_.erase(i);
        return Removed{release_oldest_waiter()};
      }
    }
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == reply_to) {
        waiters_.erase(it);
        return RemovedWaiter{};
      }
    }
    return NotFound{};
  }

  size_t size() const { return entries_.size(); }
  // The oldest message, when one is queued.
  const QueuedMessage<Message>* front() const {
    return entries_.empty() ? nullptr : &entries_[0].queued;
  }
  // The arrival sequence of the oldest message, when one is queued.
  std::optional<uint64_t> first_sequence() const {
    if (entries_.empty()) return std::nullopt;
    return entries_[0].sequence;
  }
  size_t waiter_count() const { return waiters_.size(); }
  uint64_t accepted_count() const { return accepted_count_; }

 private:
  // Waiters do not count towards the bound.
  bool full() const { return bound_ && entries_.size() >= *bound_; }

  PushResult refuse(QueuedMessage<Message> queued) {
    if (wait_when_full_ && queued.reply_to) {
      waiters_.push_back(std::move(*queued.reply_to));
      return WaiterQueued{};
    }
    return Refused{std::move(queued)};
  }

  std::vector<RequestRef> release_oldest_waiter() {
    std::vector<RequestRef> released;
    if (!waiters_.empty()) {
      released.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
    return released;
  }

  std::optional<size_t> bound_;
  bool wait_when_full_;
  RingQueue<Entry> entries_;
  std::deque<RequestRef> waiters_;
  uint64_t accepted_count_ = 0;
};

}  // namespace quorl
