/*
 * Tests Mailbox, a message queue with an optional bound, waiters, cancels and an order within each
 * sender. A push past the bound hands the message back or, in a waiting box, keeps an ask's reply
 * target as a waiter, which later pops and removals release. Numbered pushes also take a
 * SenderMarks that lives outside the box; one marks object goes with one box, since it remembers
 * which numbers that box has seen. The seeded test runs random steps against PlainNumberedBox, a
 * list that follows the same rules in plain code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/actor/mailbox.h"

namespace quorl {
namespace {

// Messages are move-only here, as the activation code's are.
using Message = std::unique_ptr<int>;
using Box = Mailbox<Message>;

// An entity names no single request, so two queued asks can carry the same target;
// RemoveTakesTheFirstMatchOnly builds on that.
RequestRef entity(std::string key) { return EntityRef{"chat:Room", std::move(key)}; }

// The nonzero first byte makes these targets differ from one with an all-zero incarnation, which
// RemoveMatchesWholeTargets needs.
RequestRef request(int64_t id, std::optional<std::string> address = "h:1") {
  Incarnation incarnation{};
  incarnation[0] = 7;
  return RequestTarget{NodeId{std::move(address), incarnation}, id};
}

// An ask differs from a tell only in its reply target, which is what lets it wait at a full box
// and be removed by target.
QueuedMessage<Message> ask(int value, RequestRef reply_to) {
  return {std::make_unique<int>(value), std::move(reply_to)};
}
QueuedMessage<Message> tell(int value) { return {std::make_unique<int>(value), std::nullopt}; }

template <class Expected, class Variant>
bool is(const Variant& result) {
  return std::holds_alternative<Expected>(result);
}

// Reads the entry without a check, so it may only be called on a pop that returned a message.
int value_of(const Box::Popped& popped) { return *popped.entry->queued.message; }

TEST(Mailbox, RefusingBoundHandsTheMessageBack) {
  Box box(2, false);
  EXPECT_TRUE(is<Box::Queued>(box.push(tell(1))));
  EXPECT_TRUE(is<Box::Queued>(box.push(ask(2, request(1)))));
  auto refused = box.push(ask(3, request(2)));
  ASSERT_TRUE(is<Box::Refused>(refused));
  // The push took the move-only message over, so a refusal has to carry it back with its reply
  // target, or both would be lost.
  const auto& returned = std::get<Box::Refused>(refused).queued;
  EXPECT_EQ(*returned.message, 3);
  EXPECT_EQ(returned.reply_to, request(2));
  EXPECT_EQ(box.waiter_count(), 0u);

  EXPECT_EQ(value_of(box.pop()), 1);
  // The pop freed one of the two places, so a push is taken again.
  EXPECT_TRUE(is<Box::Queued>(box.push(tell(4))));
  EXPECT_EQ(box.size(), 2u);
}

TEST(Mailbox, WaitingBoundKeepsAsksAsWaiters) {
  Box box(1, true);
  EXPECT_TRUE(is<Box::Queued>(box.push(tell(1))));
  EXPECT_TRUE(is<Box::WaiterQueued>(box.push(ask(2, request(10)))));
  EXPECT_TRUE(is<Box::WaiterQueued>(box.push(ask(3, entity("b")))));
  // A tell has nobody to wait: it comes back.
  EXPECT_TRUE(is<Box::Refused>(box.push(tell(4))));
  // Waiters take no place in the queue: the size stays at the bound of 1 with two of them waiting.
  EXPECT_EQ(box.size(), 1u);
  EXPECT_EQ(box.waiter_count(), 2u);

  Box::Popped first = box.pop();
  EXPECT_EQ(value_of(first), 1);
  EXPECT_EQ(first.released_waiters, std::vector{request(10)});
  // The queue is empty by now, because a waiter leaves only its reply target and not its message.
  // A pop that finds nothing still releases waiters; otherwise they would stay behind with no
  // message left whose pop could free them.
  Box::Popped second = box.pop();
  EXPECT_FALSE(second.entry.has_value());
  EXPECT_EQ(second.released_waiters, std::vector{entity("b")});
  Box::Popped third = box.pop();
  EXPECT_FALSE(third.entry.has_value());
  EXPECT_TRUE(third.released_waiters.empty());
}

TEST(Mailbox, RemovedMessageFreesOneWaiterAndAnEmptyPopTheRest) {
  Box box(1, true);
  ASSERT_TRUE(is<Box::Queued>(box.push(ask(1, request(1)))));
  for (int id = 2; id <= 4; ++id) {
    ASSERT_TRUE(is<Box::WaiterQueued>(box.push(ask(id, request(id)))));
  }
  auto removed = box.remove(request(1));
  ASSERT_TRUE(is<Box::Removed>(removed));
  // One freed place releases one waiter, the oldest. The pop below finds the queue empty and
  // releases the remaining two together.
  EXPECT_EQ(std::get<Box::Removed>(removed).released_waiters, std::vector{request(2)});
  Box::Popped popped = box.pop();
  EXPECT_FALSE(popped.entry.has_value());
  EXPECT_EQ(popped.released_waiters, (std::vector{request(3), request(4)}));
  EXPECT_EQ(box.waiter_count(), 0u);
}

TEST(Mailbox, UnboundedNeverRefuses) {
  // Without a bound the queue cannot be full, so the asks below neither come back nor wait.
  Box box(std::nullopt, false);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(is<Box::Queued>(box.push(ask(i, request(i)))));
  EXPECT_EQ(box.size(), 1000u);
  EXPECT_EQ(box.waiter_count(), 0u);
}

TEST(Mailbox, SequenceNumbersCountEveryAcceptedMessage) {
  Box box(3, false);
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(is<Box::Queued>(box.push(tell(i))));
    // Sequences start at 0 and go on across pops, so a box that was emptied does not start over.
    EXPECT_EQ(box.pop().entry->sequence, static_cast<uint64_t>(i));
  }
  ASSERT_TRUE(is<Box::Queued>(box.push(tell(9))));
  EXPECT_EQ(box.pop().entry->sequence, 9u);
  EXPECT_EQ(box.accepted_count(), 10u);
}

// Values are a sender's letter times 100 plus its number: a message goes
// ahead of its sender's later ones, and stays behind everything else.
TEST(Mailbox, AnOrderedPushGoesAheadOfItsSendersLaterMessagesOnly) {
  // The comparator tells where the queued message stands relative to the pushed one. Against 102,
  // the queued 101 is kBefore and 103 is kAfter, while 201 is kUnordered because 201 / 100 differs
  // from 102 / 100.
  auto compare_to = [](int pushed) {
    return [pushed](const Message& queued) {
      if (*queued / 100 != pushed / 100) return Box::Order::kUnordered;
      return *queued < pushed ? Box::Order::kBefore : Box::Order::kAfter;
    };
  };
  Box box(std::nullopt, false);
  for (int value : {101, 201, 103, 202, 104}) ASSERT_TRUE(is<Box::Queued>(box.push(tell(value))));
  // 102 goes right before 103, the first later message of its sender, and so behind 201, which has
  // no order with it.
  ASSERT_TRUE(is<Box::Queued>(box.push_ordered(tell(102), compare_to(102))));
  // Sender 2 has nothing later than 203 queued, so it joins the back, behind 104.
  ASSERT_TRUE(is<Box::Queued>(box.push_ordered(tell(203), compare_to(203))));
  ASSERT_TRUE(is<Box::Queued>(box.push_ordered(tell(100), compare_to(100))));
  std::vector<int> order;
  uint64_t last_sequence = 0;
  while (box.size() > 0) {
    Box::Popped popped = box.pop();
    // Equal sequences are allowed, since a message put ahead of another gets no number between its
    // neighbours. Falling ones are not: the sequences must agree with the queue order.
    EXPECT_GE(popped.entry->sequence, last_sequence);
    last_sequence = popped.entry->sequence;
    order.push_back(value_of(popped));
  }
  EXPECT_EQ(order, (std::vector<int>{100, 101, 201, 102, 103, 202, 104, 203}));
  EXPECT_EQ(box.accepted_count(), 8u);

  Box full(1, false);
  ASSERT_TRUE(is<Box::Queued>(full.push(tell(102))));
  // Going ahead of a queued message takes a place too, so a full box refuses it whatever its
  // order.
  EXPECT_TRUE(is<Box::Refused>(full.push_ordered(tell(101), compare_to(101))));
}

// A message of a sender and its number (0: none; no sender: this node's).
struct Numbered {
  std::string label;
  std::optional<NodeId> sender;
  uint64_t sent = 0;
};
using NumberedBox = Mailbox<Numbered>;

// Hashes the address alone. Ids that differ only in incarnation collide, which a hash may do,
// while equal ids still get equal hashes.
struct AddressHash {
  size_t operator()(const NodeId& node) const { return std::hash<std::string>()(node.address.value_or("")); }
};

NodeId sender_at(std::string address) { return NodeId{std::move(address), {}}; }

// The pointer leads into the message, so it is valid only while that message stays alive and in
// place. Null stands for this node.
std::pair<const NodeId*, uint64_t> number_of(const Numbered& message) {
  return {message.sender ? &*message.sender : nullptr, message.sent};
}

// Pops until nothing is queued, so the box is empty afterwards and the labels can be read only
// once.
std::vector<std::string> labels_of(NumberedBox& box) {
  std::vector<std::string> labels;
  while (box.size() > 0) labels.push_back(box.pop().entry->queued.message.label);
  return labels;
}

// A numbered message goes behind its sender's earlier numbers and ahead of
// its later ones; the node's own messages (no sender) form one sender.
TEST(Mailbox, ANumberedPushKeepsEachSendersOrder) {
  const NodeId a = sender_at("a:1");
  const NodeId b = sender_at("b:1");
  NumberedBox box(std::nullopt, false);
  SenderMarks<AddressHash> marks(AddressHash{});
  const std::vector<Numbered> pushed{{"a1", a, 1},  {"own1", {}, 1}, {"b5", b, 5},   {"a3", a, 3},
                                     {"own2", {}, 2}, {"a2", a, 2},  {"b4", b, 4},   {"unnumbered", {}, 0},
                                     {"own4", {}, 4}, {"own3", {}, 3}, {"a4", a, 4}};
  // a2 arrives after a3 and is put right before it, and b4 goes before b5 the same way.
  // "unnumbered" has number 0 and joins the back; own3 then lands behind it, because own4, the
  // message it must precede, is there.
  for (const Numbered& message : pushed) {
    ASSERT_TRUE(is<NumberedBox::Queued>(box.push_numbered({message, std::nullopt}, marks, number_of)));
  }
  EXPECT_EQ(labels_of(box), (std::vector<std::string>{"a1", "own1", "b4", "b5", "a2", "a3", "own2", "unnumbered",
                                                      "own3", "own4", "a4"}));
}

// A copy of a message the mailbox took before, which a hand-back that
// arrived twice routes again, is dropped whether its first is still queued
// or was read, and whether it came in order or not; the body reads each
// message once.
TEST(Mailbox, ANumberedPushDropsACopyOfAMessageItTook) {
  const NodeId a = sender_at("a:1");
  struct Case {
    const char* name;
    std::vector<Numbered> first;  // pushed, then `read` of them popped
    size_t read;
    Numbered copy;
    std::vector<std::string> left;  // what the body then reads
  };
  // A copy of a sender's newest number is caught by the mark, even after the message was read. In
  // the third case a2 is below the mark of 3, so there it is the queued a2 that gives the copy
  // away.
  const Case cases[] = {
      {"the newest, still queued", {{"a1", a, 1}, {"a2", a, 2}}, 0, {"a2 again", a, 2}, {"a1", "a2"}},
      {"the newest, read", {{"a1", a, 1}, {"a2", a, 2}}, 2, {"a2 again", a, 2}, {}},
      {"an older one, queued", {{"a1", a, 1}, {"a3", a, 3}, {"a2", a, 2}}, 0, {"a2 again", a, 2}, {"a1", "a2", "a3"}},
      {"this node's own", {{"own1", {}, 1}}, 1, {"own1 again", {}, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NumberedBox box(std::nullopt, false);
    SenderMarks<AddressHash> marks(AddressHash{});
    for (const Numbered& message : c.first) box.push_numbered({message, std::nullopt}, marks, number_of);
    for (size_t i = 0; i < c.read; ++i) box.pop();
    EXPECT_TRUE(is<NumberedBox::Repeated>(box.push_numbered({c.copy, std::nullopt}, marks, number_of)));
    EXPECT_EQ(labels_of(box), c.left);
  }
}

// However many senders come, the marks stay within twice the messages
// queued (and twice the first rebuild's size), and a sender whose message
// stays queued through the rebuilds keeps its order.
TEST(Mailbox, NumberedPushesOfManySendersKeepTheMarksWithinTwiceTheQueue) {
  // The queue holds no more than two messages in this test, so the first rebuild's size sets the
  // limit and not the queue.
  constexpr size_t kBound = 2 * SenderMarks<AddressHash>::kFirstRebuild;
  NumberedBox box(std::nullopt, false);
  SenderMarks<AddressHash> marks(AddressHash{});
  for (int i = 0; i < 10000; ++i) {
    box.push_numbered({{"read", sender_at(std::to_string(i)), 1}, std::nullopt}, marks, number_of);
    // Once its message is read, nothing queued depends on this sender's mark, so a rebuild may
    // forget it.
    box.pop();
    ASSERT_LE(marks.others(), kBound);
  }

  const NodeId staying = sender_at("staying:1");
  box.push_numbered({{"seven", staying, 7}, std::nullopt}, marks, number_of);
  for (int i = 0; i < 1000; ++i) {
    box.push_numbered({{"cancelled", sender_at(std::to_string(i)), 2}, request(i)}, marks, number_of);
    box.remove(request(i));
    ASSERT_LE(marks.others(), kBound);
  }
  // Had a rebuild lost the mark of a sender with a message still queued, 6 would count as its
  // first number and go behind 7.
  box.push_numbered({{"six", staying, 6}, std::nullopt}, marks, number_of);
  EXPECT_EQ(labels_of(box), (std::vector<std::string>{"six", "seven"}));
}

// A sender's older messages that come in a run, behind its newer ones, as
// a returned queue brings them: each goes behind its sender's earlier
// numbers and ahead of its later ones, a copy is dropped, and reads and
// cancels between them change nothing of that. "read" pops, "cancel X"
// cancels the ask X; what the body reads and what is dropped is written
// down in turn, then what is left.
TEST(Mailbox, ARunOfOlderMessagesKeepsEachSendersOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> seen;
  };
  // Two cases are easy to misread. Where a1 and a10 are read, only a20 is left, so a2 and a15 have
  // to go ahead of that and not of the a10 that a1 was placed by. In the last case a2 is taken a
  // second time: its cancel took it out of the queue, and the mark at 10 says only that 2 is an
  // older number.
  const Case cases[] = {
      {"behind newer ones", {"a10", "a11", "a1", "a2", "a3"}, {"a1", "a2", "a3", "a10", "a11"}},
      {"interleaved with another sender's run",
       {"a10", "b10", "a11", "b11", "a1", "b1", "a2", "b2", "own5", "own1"},
       {"a1", "a2", "a10", "b1", "b2", "b10", "a11", "b11", "own1", "own5"}},
      {"straddling the queued numbers", {"a2", "a4", "a6", "a1", "a3", "a5", "a7"},
       {"a1", "a2", "a3", "a4", "a5", "a6", "a7"}},
      {"with copies inside it", {"a10", "a1", "a2", "a2", "a1", "a10", "a3"},
       {"a2 dropped", "a1 dropped", "a10 dropped", "a1", "a2", "a3", "a10"}},
      {"falling", {"a10", "a5", "a4", "a6", "a3"}, {"a3", "a4", "a5", "a6", "a10"}},
      {"read while it comes", {"a10", "a1", "a2", "read", "read", "a3", "read", "a4"},
       {"a1", "a2", "a3", "a4", "a10"}},
      {"the message it goes ahead of read", {"a10", "a20", "a1", "read", "read", "a2", "a15"},
       {"a1", "a10", "a2", "a15", "a20"}},
      {"the message it goes ahead of cancelled", {"a10", "a20", "a1", "a2", "cancel a10", "a3", "a15"},
       {"a1", "a2", "a3", "a15", "a20"}},
      {"a message of it cancelled", {"a10", "a1", "a2", "cancel a2", "a3", "cancel a1", "a2"},
       {"a2", "a3", "a10"}},
  };
  const NodeId a = sender_at("a:1");
  const NodeId b = sender_at("b:1");
  // Derives the request id from the label, so that "cancel a2" finds the ask which step "a2"
  // pushed. The shift by 1 keeps the hash within the non-negative range of int64_t.
  const auto ask_of = [](const std::string& label) { return request(static_cast<int64_t>(std::hash<std::string>()(label) >> 1)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NumberedBox box(std::nullopt, false);
    SenderMarks<AddressHash> marks(AddressHash{});
    std::vector<std::string> seen;
    for (const std::string& step : c.steps) {
      if (step == "read") {
        seen.push_back(box.pop().entry->queued.message.label);
      } else if (step.starts_with("cancel ")) {
        ASSERT_TRUE(is<NumberedBox::Removed>(box.remove(ask_of(step.substr(7)))));
      } else {
        const bool own = step.starts_with("own");
        std::optional<NodeId> sender;
        if (!own) sender = step[0] == 'a' ? a : b;
        // "own5" gives no sender and number 5, "a10" gives sender a and number 10.
        const Numbered message{step, sender, std::stoull(step.substr(own ? 3 : 1))};
        if (is<NumberedBox::Repeated>(box.push_numbered({message, ask_of(step)}, marks, number_of))) {
          seen.push_back(step + " dropped");
        }
      }
    }
    // Reads and drops were noted as they happened, so what is still queued comes last in the
    // expected list.
    for (const std::string& label : labels_of(box)) seen.push_back(label);
    EXPECT_EQ(seen, c.seen);
  }
}

// The rules of a numbered push written plainly, on a list: the mailbox must
// take, drop, refuse and hand out what this does, in the same order and with
// the same sequences.
class PlainNumberedBox {
 public:
  struct Item {
    // Not unique: a message put ahead of another shares that one's sequence.
    uint64_t sequence;
    Numbered message;
    std::optional<RequestRef> reply_to;
  };

  PlainNumberedBox(size_t bound, bool wait) : bound_(bound), wait_(wait) {}

  // What the mailbox answers: "queued", "waiter", "refused" or "repeated".
  std::string push(const Numbered& message, std::optional<RequestRef> reply_to) {
    // Unnumbered messages pass the marks by, so they neither move a mark nor count as copies.
    if (message.sent == 0) return to_back(message, reply_to);
    // The rebuild has to fall due at the same push as in the mailbox. It keeps marks only for
    // numbers still queued, so a sender with none is forgotten, and its older numbers then count
    // as new ones.
    if (message.sender && marks_.rebuild_due(items_.size())) {
      marks_.rebuild([&](auto keep) {
        for (const Item& item : items_) {
          if (item.message.sent != 0) keep(item.message.sender ? &*item.message.sender : nullptr, item.message.sent);
        }
      });
    }
    // standing() also has to move the mark when a number is its sender's highest so far, since no
    // other call here records it. It is therefore asked once for a push; a second call would
    // answer kSame.
    switch (marks_.standing(message.sender ? &*message.sender : nullptr, message.sent)) {
      case SenderMarks<AddressHash>::Standing::kLast:
        return to_back(message, reply_to);
      case SenderMarks<AddressHash>::Standing::kSame:
        return "repeated";
      case SenderMarks<AddressHash>::Standing::kEarlier:
        break;
    }
    // The bound comes before the search for copies: a full box refuses an older number even if
    // that number is queued already, while kSame above answers "repeated" at any size.
    if (items_.size() >= bound_) return refuse(reply_to);
    for (const Item& item : items_) {
      if (item.message.sender == message.sender && item.message.sent == message.sent) return "repeated";
    }
    for (size_t i = 0; i < items_.size(); ++i) {
      const Numbered& queued = items_[i].message;
      if (queued.sender == message.sender && queued.sent > message.sent) {
        // The message takes the sequence of the one it goes ahead of, and accepted_ rises without
        // giving out a number. With sequences 0 and 1 queued and accepted_ at 2, going ahead of
        // the second gives 0, 1, 1, and the next message at the back gets 3.
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(i), Item{items_[i].sequence, message, reply_to});
        ++accepted_;
        return "queued";
      }
    }
    // An older number with nothing later of its sender queued, for example because the later ones
    // were read or cancelled. The back then breaks no order.
    items_.push_back(Item{accepted_++, message, reply_to});
    return "queued";
  }

  // Open to the test, which carries out pops, cancels and take_asks() on these two containers
  // itself.
  std::vector<Item> items_;
  std::deque<RequestRef> waiters_;

 private:
  std::string to_back(const Numbered& message, const std::optional<RequestRef>& reply_to) {
    if (items_.size() >= bound_) return refuse(reply_to);
    items_.push_back(Item{accepted_++, message, reply_to});
    return "queued";
  }
  // Only an ask can wait, as a tell has no reply target to release later.
  std::string refuse(const std::optional<RequestRef>& reply_to) {
    if (wait_ && reply_to) {
      waiters_.push_back(*reply_to);
      return "waiter";
    }
    return "refused";
  }

  size_t bound_;
  bool wait_;
  SenderMarks<AddressHash> marks_{AddressHash{}};
  uint64_t accepted_ = 0;
};

// The names must match those of PlainNumberedBox::push(). The last return covers Repeated by
// elimination, so a further alternative would need a branch of its own.
std::string result_name(const NumberedBox::PushResult& result) {
  if (is<NumberedBox::Queued>(result)) return "queued";
  if (is<NumberedBox::WaiterQueued>(result)) return "waiter";
  if (is<NumberedBox::Refused>(result)) return "refused";
  return "repeated";
}

// Seeded runs of pushes in and out of order, with copies, from three
// senders and this node, among reads, cancels, asks taken out and a bound.
TEST(Mailbox, NumberedPushesFollowThePlainRules) {
  const std::vector<std::optional<NodeId>> senders{sender_at("a:1"), sender_at("b:1"), sender_at("c:1"), std::nullopt};
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    // std::mt19937 yields the same numbers for a seed on each platform, so the seed in the trace
    // is enough to replay a failure.
    std::mt19937 random(seed);
    const auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    // A bound of 1000 cannot be reached in 300 steps with at most one push each. The other runs
    // get 5 to 44, which can fill up and bring refusals and waiters into play.
    const size_t bound = below(2) == 0 ? 1000 : 5 + below(40);
    const bool wait = below(2) == 0;
    NumberedBox box(bound, wait);
    SenderMarks<AddressHash> marks(AddressHash{});
    PlainNumberedBox plain(bound, wait);
    int64_t asks = 0;
    for (int step = 0; step < 300; ++step) {
      // Of the 20 kinds, 0 to 2 pop, 3 and 4 cancel, 5 takes the asks out and the rest push.
      // Before the first ask there is no id to cancel, so 3 and 4 push as well.
      const size_t kind = below(20);
      if (kind < 3) {
        NumberedBox::Popped popped = box.pop();
        ASSERT_EQ(popped.entry.has_value(), !plain.items_.empty());
        if (popped.entry) {
          EXPECT_EQ(popped.entry->queued.message.label, plain.items_.front().message.label);
          EXPECT_EQ(popped.entry->sequence, plain.items_.front().sequence);
          plain.items_.erase(plain.items_.begin());
          // A popped message frees one place and so one waiter; the empty pop in the other branch
          // releases them all.
          EXPECT_EQ(popped.released_waiters.size(), plain.waiters_.empty() ? 0u : 1u);
          if (!plain.waiters_.empty()) plain.waiters_.pop_front();
        } else {
          EXPECT_EQ(popped.released_waiters.size(), plain.waiters_.size());
          plain.waiters_.clear();
        }
      } else if (kind < 5 && asks > 0) {
        // Draws from the ids given out so far, so the target may be queued, waiting or long gone.
        // Ids are not reused, so no more than one message can match.
        const RequestRef target = request(static_cast<int64_t>(below(static_cast<size_t>(asks))));
        const auto found = std::find_if(plain.items_.begin(), plain.items_.end(),
                                        [&](const auto& item) { return item.reply_to == target; });
        const bool removed = is<NumberedBox::Removed>(box.remove(target));
        EXPECT_EQ(removed, found != plain.items_.end());
        if (found != plain.items_.end()) {
          plain.items_.erase(found);
          if (!plain.waiters_.empty()) plain.waiters_.pop_front();
        } else {
          // Cancelling a waiter frees no place in the queue, so no other waiter is released. If
          // the target is nowhere, this erases nothing.
          std::erase(plain.waiters_, target);
        }
      } else if (kind == 5) {
        // The asks come out in queue order while the tells stay with their sequences, which later
        // pops compare. The waiters go too, as the count at the end of the step confirms.
        NumberedBox::Drained taken = box.take_asks();
        std::vector<std::string> expected;
        std::vector<PlainNumberedBox::Item> kept;
        for (auto& item : plain.items_) {
          if (item.reply_to) {
            expected.push_back(item.message.label);
          } else {
            kept.push_back(item);
          }
        }
        plain.items_ = kept;
        plain.waiters_.clear();
        std::vector<std::string> labels;
        for (const auto& entry : taken.entries) labels.push_back(entry.queued.message.label);
        EXPECT_EQ(labels, expected);
      } else {
        // Mostly a sender's older numbers in a rising run, now and then a
        // new one or one out of the run.
        const std::optional<NodeId>& sender = senders[below(kind < 12 ? 1 : senders.size())];
        // The run, step / 2 plus 0 to 2, reaches 149 + 2 = 151 at most, while kinds from 16 up
        // draw from 1 to 400; one high draw turns the sender's run into older numbers. Overlapping
        // draws give copies. In steps 0 and 1 the sum can be 0, which makes the message
        // unnumbered.
        const uint64_t sent = kind < 16 ? static_cast<uint64_t>(step / 2 + below(3)) : 1 + below(400);
        std::optional<RequestRef> reply;
        if (below(2) == 0) reply = request(asks++);
        const std::string label = (sender ? *sender->address : "own") + "/" + std::to_string(sent) + "#" +
                                  std::to_string(step);
        const Numbered message{label, sender, sent};
        // Both sides get the same message and must give the same answer, refusals and drops
        // included, or their contents would drift apart from here on.
        EXPECT_EQ(result_name(box.push_numbered({message, reply}, marks, number_of)), plain.push(message, reply))
            << label;
      }
      // Checked after each step, so a difference in size ends the test close to the step that
      // caused it.
      ASSERT_EQ(box.size(), plain.items_.size());
      ASSERT_EQ(box.waiter_count(), plain.waiters_.size());
    }
    // Compares what no pop has reached, so that a wrong place or sequence deep in the queue shows
    // as well.
    NumberedBox::Drained left = box.drain();
    ASSERT_EQ(left.entries.size(), plain.items_.size());
    for (size_t i = 0; i < left.entries.size(); ++i) {
      EXPECT_EQ(left.entries[i].queued.message.label, plain.items_[i].message.label);
      EXPECT_EQ(left.entries[i].sequence, plain.items_[i].sequence);
    }
  }
}

TEST(Mailbox, RemoveTakesTheFirstMatchOnly) {
  Box box(3, true);
  ASSERT_TRUE(is<Box::Queued>(box.push(ask(1, entity("a")))));
  ASSERT_TRUE(is<Box::Queued>(box.push(ask(2, request(5)))));
  ASSERT_TRUE(is<Box::Queued>(box.push(ask(3, entity("a")))));
  ASSERT_TRUE(is<Box::WaiterQueued>(box.push(ask(4, request(6)))));
  ASSERT_TRUE(is<Box::WaiterQueued>(box.push(ask(5, request(7)))));
  ASSERT_TRUE(is<Box::WaiterQueued>(box.push(ask(6, request(8)))));

  // A queued request: only that message goes, and the oldest waiter is freed.
  auto removed = box.remove(request(5));
  ASSERT_TRUE(is<Box::Removed>(removed));
  EXPECT_EQ(std::get<Box::Removed>(removed).released_waiters, std::vector{request(6)});
  // An entity shared by two messages: the older one goes.
  removed = box.remove(entity("a"));
  ASSERT_TRUE(is<Box::Removed>(removed));
  EXPECT_EQ(std::get<Box::Removed>(removed).released_waiters, std::vector{request(7)});
  // A released waiter does not fill the freed place by itself, so the two removals bring the size
  // from 3 to 1.
  EXPECT_EQ(box.size(), 1u);
  // A target that is only a waiter.
  EXPECT_TRUE(is<Box::RemovedWaiter>(box.remove(request(8))));
  // Message 3 shares its target with the removed message 1 and must still be here.
  EXPECT_EQ(value_of(box.pop()), 3);
  EXPECT_EQ(box.waiter_count(), 0u);
}

TEST(Mailbox, RemoveMatchesWholeTargets) {
  Box box(std::nullopt, false);
  ASSERT_TRUE(is<Box::Queued>(box.push(tell(1))));
  ASSERT_TRUE(is<Box::Queued>(box.push(ask(2, request(5)))));
  ASSERT_TRUE(is<Box::Queued>(box.push(ask(3, request(5, std::nullopt)))));
  // Another id, another address, another incarnation, another variant.
  Incarnation other{};
  const RequestRef misses[] = {request(6), request(5, "h:2"),
                               RequestTarget{NodeId{"h:1", other}, 5}, entity("5")};
  for (const RequestRef& miss : misses) EXPECT_TRUE(is<Box::NotFound>(box.remove(miss)));
  EXPECT_EQ(box.size(), 3u);

  // Takes the third message and not the second, which has the same id but an address.
  ASSERT_TRUE(is<Box::Removed>(box.remove(request(5, std::nullopt))));
  Box::Drained drained = box.drain();
  ASSERT_EQ(drained.entries.size(), 2u);
  EXPECT_EQ(*drained.entries[0].queued.message, 1);
  EXPECT_EQ(drained.entries[1].queued.reply_to, request(5));
}

TEST(Mailbox, DrainTakesEverythingInOrder) {
  Box box(2, true);
  ASSERT_TRUE(is<Box::Queued>(box.push(tell(1))));
  ASSERT_TRUE(is<Box::Queued>(box.push(ask(2, request(1)))));
  ASSERT_TRUE(is<Box::WaiterQueued>(box.push(ask(3, request(2)))));
  ASSERT_TRUE(is<Box::WaiterQueued>(box.push(ask(4, entity("x")))));
  Box::Drained drained = box.drain();
  ASSERT_EQ(drained.entries.size(), 2u);
  EXPECT_EQ(drained.entries[0].sequence, 0u);
  EXPECT_EQ(*drained.entries[1].queued.message, 2);
  // Waiters come back as bare targets, apart from the entries, because the box does not hold their
  // messages.
  EXPECT_EQ(drained.waiters, (std::vector{request(2), entity("x")}));
  EXPECT_EQ(box.size(), 0u);
  EXPECT_EQ(box.waiter_count(), 0u);
  // Draining does not close the box: both places are free again and a push is accepted.
  EXPECT_TRUE(is<Box::Queued>(box.push(tell(5))));
}

}  // namespace
}  // namespace quorl
