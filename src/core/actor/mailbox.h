// Mailbox: the bounded queue of messages delivered to an activation and not
// yet read by its body.
//
// A mailbox may have a bound; when a message finds it full, a type that
// refuses hands the message back, and a type that waits keeps the ask's reply
// target as a waiter, to be answered "full" once the body reads again. The
// messages themselves are opaque here: the mailbox reads only their reply
// targets. The activation code answers and reports whatever an operation
// hands back or releases.
//
// A message that must go ahead of queued ones is not moved into the queue:
// it waits in a list kept beside the message it goes ahead of, so that a
// long run of a sender's older messages, behind as many newer ones, costs
// each message a constant share rather than a shift of the queue's tail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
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
    if (full()) return refuse(std::move(queued));
    const Found found = find_place(compare);
    if (found.repeated) return Repeated{};
    if (!found.place) {
      entries_.push_back(Entry{accepted_count_++, std::move(queued)});
    } else {
      insert_at(*found.place, std::move(queued));
    }
    return Queued{};
  }

  // Queues a message behind the messages its sender numbered before it and
  // ahead of those it numbered after it. `numbered(message)` gives a
  // message's sender (null: this node) and number (0: none); `marks` are
  // this mailbox's, and are rebuilt here when due. A message in order goes
  // to the back at once. A message whose sender and number the mailbox
  // took before (its mark, or one still queued) is a copy, which a network
  // or a hand-back delivered again: it is dropped, so that the body reads
  // each message once. A sender's older messages that come one after the
  // other, as a returned queue brings them, go where the first of them went
  // without a scan.
  template <class Hash, class Numbered>
  PushResult push_numbered(QueuedMessage<Message> queued, SenderMarks<Hash>& marks, Numbered numbered) {
    const std::pair<const NodeId*, uint64_t> mark = numbered(queued.message);
    const uint64_t sent = mark.second;
    if (sent == 0) return push(std::move(queued));
    if (mark.first != nullptr && marks.rebuild_due(size())) {
      marks.rebuild([&](auto keep) {
        for_each_in_order([&](const Entry& entry) {
          const std::pair<const NodeId*, uint64_t> queued_mark = numbered(entry.queued.message);
          if (queued_mark.second != 0) keep(queued_mark.first, queued_mark.second);
        });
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
    if (full()) return refuse(std::move(queued));
    // Copied: the sender may live in the message, which moves below.
    const std::optional<NodeId> sender = mark.first ? std::optional<NodeId>(*mark.first) : std::nullopt;
    const auto same_sender = [&](const std::pair<const NodeId*, uint64_t>& other) {
      return other.first == nullptr ? !sender : sender && *other.first == *sender;
    };
    Run* run = run_of(sender);
    if (run != nullptr && run->floor < sent) {
      if (std::optional<size_t> base = base_index(run->base)) {
        const std::pair<const NodeId*, uint64_t> last = numbered(entries_[*base].queued.message);
        if (same_sender(last) && sent < last.second) {
          run->floor = sent;
          return push_into_run(*base, std::move(queued), sent, numbered);
        }
      }
    }
    const Found found = find_place([&](const Message& message) {
      const std::pair<const NodeId*, uint64_t> other = numbered(message);
      if (other.second == 0 || !same_sender(other)) return Order::kUnordered;
      if (other.second == sent) return Order::kSame;
      return other.second < sent ? Order::kBefore : Order::kAfter;
    });
    if (found.repeated) return Repeated{};
    if (!found.place) return push(std::move(queued));
    remember_run(sender, Run{entries_[found.place->base].sequence, sent});
    insert_at(*found.place, std::move(queued));
    return Queued{};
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
    const uint64_t first = entries_[0].sequence;
    if (std::deque<Entry>* ahead = ahead_of(first)) {
      popped.entry = std::move(ahead->front());
      ahead->pop_front();
      took_from(*ahead, first);
    } else {
      popped.entry = entries_.pop_front();
    }
    popped.released_waiters = release_oldest_waiter();
    return popped;
  }

  // Every message and every waiter, oldest first; the mailbox is left empty.
  Drained drain() {
    Drained drained{take_in_order(),
                    {std::make_move_iterator(waiters_.begin()), std::make_move_iterator(waiters_.end())}};
    waiters_.clear();
    return drained;
  }

  // Every queued ask and every waiter, oldest first; the tells stay queued
  // in their order.
  Drained take_asks() {
    Drained taken;
    for (Entry& entry : take_in_order()) {
      if (entry.queued.reply_to) {
        taken.entries.push_back(std::move(entry));
      } else {
        keep_at_back(std::move(entry));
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
      Entry& base = entries_[i];
      std::deque<Entry>* ahead = ahead_of(base.sequence);
      if (ahead) {
        for (auto it = ahead->begin(); it != ahead->end(); ++it) {
          if (it->queued.reply_to == reply_to) {
            ahead->erase(it);
            took_from(*ahead, base.sequence);
            return Removed{release_oldest_waiter()};
          }
        }
      }
      if (base.queued.reply_to == reply_to) {
        // The newest message ahead takes the removed one's place.
        if (ahead) {
          base = std::move(ahead->back());
          ahead->pop_back();
          took_from(*ahead, base.sequence);
        } else {
          entries_.erase(i);
        }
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

  size_t size() const { return entries_.size() + ahead_count_; }
  // The oldest message, when one is queued.
  const QueuedMessage<Message>* front() const {
    if (entries_.empty()) return nullptr;
    const std::deque<Entry>* ahead = ahead_of(entries_[0].sequence);
    return ahead ? &ahead->front().queued : &entries_[0].queued;
  }
  // The arrival sequence of the oldest message, when one is queued.
  std::optional<uint64_t> first_sequence() const {
    if (entries_.empty()) return std::nullopt;
    return entries_[0].sequence;
  }
  size_t waiter_count() const { return waiters_.size(); }
  uint64_t accepted_count() const { return accepted_count_; }

 private:
  static constexpr size_t kRunsKept = 64;

  // The messages queued ahead of a message of `entries_`, keyed by its
  // sequence, which they share.
  using Ahead = std::unordered_map<uint64_t, std::deque<Entry>>;

  // Where a message goes: ahead of entries_[base], at `ahead` among the
  // messages already ahead of it.
  struct Place {
    size_t base;
    size_t ahead;
  };
  struct Found {
    std::optional<Place> place;  // none: to the back
    bool repeated = false;
  };

  // A sender's last run of older messages: they went ahead of the message
  // of `entries_` with sequence `base`, the newest numbered `floor`. Every
  // message of the sender queued before those is numbered below `floor`.
  struct Run {
    uint64_t base;
    uint64_t floor;
  };

  // What only a mailbox that took messages out of order keeps: made at the
  // first of them, and let go once none waits ahead of another.
  struct OutOfOrder {
    Ahead ahead;
    std::optional<Run> own_run;
    std::map<NodeId, Run, NodeIdLess> runs;
  };

  OutOfOrder& out_of_order() {
    if (!out_of_order_) out_of_order_ = std::make_unique<OutOfOrder>();
    return *out_of_order_;
  }

  Run* run_of(const std::optional<NodeId>& sender) {
    if (!out_of_order_) return nullptr;
    if (!sender) return out_of_order_->own_run ? &*out_of_order_->own_run : nullptr;
    auto found = out_of_order_->runs.find(*sender);
    return found == out_of_order_->runs.end() ? nullptr : &found->second;
  }

  // A run may outlive its messages until the table holds twice as many
  // runs as the queue holds messages; it is then made anew.
  void remember_run(const std::optional<NodeId>& sender, Run run) {
    OutOfOrder& kept = out_of_order();
    if (!sender) {
      kept.own_run = run;
      return;
    }
    if (kept.runs.size() >= 2 * std::max<size_t>(kRunsKept, size())) kept.runs.clear();
    kept.runs.insert_or_assign(*sender, run);
  }

  // Waiters do not count towards the bound.
  bool full() const { return bound_ && size() >= *bound_; }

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

  // The messages ahead of the one with `sequence`, if any; an empty table
  // costs no look-up.
  std::deque<Entry>* ahead_of(uint64_t sequence) {
    if (ahead_count_ == 0) return nullptr;
    auto found = out_of_order_->ahead.find(sequence);
    return found == out_of_order_->ahead.end() ? nullptr : &found->second;
  }
  const std::deque<Entry>* ahead_of(uint64_t sequence) const {
    return const_cast<Mailbox*>(this)->ahead_of(sequence);
  }

  // One message left `ahead`, the messages ahead of the one with `sequence`.
  void took_from(std::deque<Entry>& ahead, uint64_t sequence) {
    --ahead_count_;
    if (ahead_count_ == 0) {
      out_of_order_.reset();
    } else if (ahead.empty()) {
      out_of_order_->ahead.erase(sequence);
    }
  }

  // The index in `entries_` of the message with `sequence`, if still queued.
  std::optional<size_t> base_index(uint64_t sequence) const {
    size_t low = 0;
    size_t high = entries_.size();
    while (low < high) {
      const size_t middle = low + (high - low) / 2;
      if (entries_[middle].sequence < sequence) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    if (low == entries_.size() || entries_[low].sequence != sequence) return std::nullopt;
    return low;
  }

  // Asks `compare` from the newest message back, as push_ordered tells.
  template <class Compare>
  Found find_place(Compare compare) {
    Found found;
    for (size_t i = entries_.size(); i > 0; --i) {
      const Entry& base = entries_[i - 1];
      const Order order = compare(base.queued.message);
      if (order == Order::kBefore) return found;
      if (order == Order::kSame) return Found{std::nullopt, true};
      const std::deque<Entry>* ahead = ahead_of(base.sequence);
      if (order == Order::kAfter) found.place = Place{i - 1, ahead ? ahead->size() : 0};
      if (!ahead) continue;
      const std::deque<Entry>& before = *ahead;
      for (size_t j = before.size(); j > 0; --j) {
        const Order earlier = compare(before[j - 1].queued.message);
        if (earlier == Order::kBefore) return found;
        if (earlier == Order::kSame) return Found{std::nullopt, true};
        if (earlier == Order::kAfter) found.place = Place{i - 1, j - 1};
      }
    }
    return found;
  }

  // Queues a message at `place`, with the sequence of the message it goes
  // ahead of.
  void insert_at(Place place, QueuedMessage<Message> queued) {
    const uint64_t sequence = entries_[place.base].sequence;
    std::deque<Entry>& ahead = out_of_order().ahead[sequence];
    ahead.insert(ahead.begin() + static_cast<std::ptrdiff_t>(place.ahead), Entry{sequence, std::move(queued)});
    ++ahead_count_;
    ++accepted_count_;
  }

  // A message of the last run's sender numbered `sent`, above the run's
  // floor and below entries_[base]: it goes among the messages ahead of that
  // one, which are all its sender's, in number order.
  template <class Numbered>
  PushResult push_into_run(size_t base, QueuedMessage<Message> queued, uint64_t sent, Numbered& numbered) {
    size_t place = 0;
    if (const std::deque<Entry>* ahead = ahead_of(entries_[base].sequence)) {
      place = ahead->size();
      while (place > 0) {
        const uint64_t other = numbered((*ahead)[place - 1].queued.message).second;
        if (other == sent) return Repeated{};
        if (other < sent) break;
        --place;
      }
    }
    insert_at(Place{base, place}, std::move(queued));
    return Queued{};
  }

  template <class Visit>
  void for_each_in_order(Visit visit) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (const std::deque<Entry>* ahead = ahead_of(entries_[i].sequence)) {
        for (const Entry& entry : *ahead) visit(entry);
      }
      visit(entries_[i]);
    }
  }

  // Every message in queue order; none is left queued.
  std::vector<Entry> take_in_order() {
    std::vector<Entry> taken;
    taken.reserve(size());
    for (Entry& base : entries_.take_all()) {
      if (std::deque<Entry>* ahead = ahead_of(base.sequence)) {
        for (Entry& entry : *ahead) taken.push_back(std::move(entry));
      }
      taken.push_back(std::move(base));
    }
    ahead_count_ = 0;
    out_of_order_.reset();
    return taken;
  }

  // Queues a message taken out in order back at the back; one that shares
  // the sequence of the last one queued goes with it, so that each message
  // of `entries_` has a sequence of its own.
  void keep_at_back(Entry entry) {
    if (!entries_.empty() && entries_[entries_.size() - 1].sequence == entry.sequence) {
      Entry& last = entries_[entries_.size() - 1];
      out_of_order().ahead[entry.sequence].push_back(std::move(last));
      ++ahead_count_;
      last = std::move(entry);
      return;
    }
    entries_.push_back(std::move(entry));
  }

  std::optional<size_t> bound_;
  bool wait_when_full_;
  // Each with a sequence of its own, increasing from the front.
  RingQueue<Entry> entries_;
  size_t ahead_count_ = 0;  // of the messages that wait ahead of one of `entries_`
  std::unique_ptr<OutOfOrder> out_of_order_;
  std::deque<RequestRef> waiters_;
  uint64_t accepted_count_ = 0;
};

}  // namespace quorl
