#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/actor/mailbox.h"

namespace quorl {
namespace {

// Messages are move-only here, as the activation code's are.
using Message = std::unique_ptr<int>;
using Box = Mailbox<Message>;

RequestRef entity(std::string key) { return EntityRef{"chat:Room", std::move(key)}; }

RequestRef request(int64_t id, std::optional<std::string> address = "h:1") {
  Incarnation incarnation{};
  incarnation[0] = 7;
  return RequestTarget{NodeId{std::move(address), incarnation}, id};
}

QueuedMessage<Message> ask(int value, RequestRef reply_to) {
  return {std::make_unique<int>(value), std::move(reply_to)};
}
QueuedMessage<Message> tell(int value) { return {std::make_unique<int>(value), std::nullopt}; }

template <class Expected, class Variant>
bool is(const Variant& result) {
  return std::holds_alternative<Expected>(result);
}

int value_of(const Box::Popped& popped) { return *popped.entry->queued.message; }

TEST(Mailbox, RefusingBoundHandsTheMessageBack) {
  Box box(2, false);
  EXPECT_TRUE(is<Box::Queued>(box.push(tell(1))));
  EXPECT_TRUE(is<Box::Queued>(box.push(ask(2, request(1)))));
  auto refused = box.push(ask(3, request(2)));
  ASSERT_TRUE(is<Box::Refused>(refused));
  const auto& returned = std::get<Box::Refused>(refused).queued;
  EXPECT_EQ(*returned.message, 3);
  EXPECT_EQ(returned.reply_to, request(2));
  EXPECT_EQ(box.waiter_count(), 0u);

  EXPECT_EQ(value_of(box.pop()), 1);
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
  EXPECT_EQ(box.size(), 1u);
  EXPECT_EQ(box.waiter_count(), 2u);

  Box::Popped first = box.pop();
  EXPECT_EQ(value_of(first), 1);
  EXPECT_EQ(first.released_waiters, std::vector{request(10)});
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
  EXPECT_EQ(std::get<Box::Removed>(removed).released_waiters, std::vector{request(2)});
  Box::Popped popped = box.pop();
  EXPECT_FALSE(popped.entry.has_value());
  EXPECT_EQ(popped.released_waiters, (std::vector{request(3), request(4)}));
  EXPECT_EQ(box.waiter_count(), 0u);
}

TEST(Mailbox, UnboundedNeverRefuses) {
  Box box(std::nullopt, false);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(is<Box::Queued>(box.push(ask(i, request(i)))));
  EXPECT_EQ(box.size(), 1000u);
  EXPECT_EQ(box.waiter_count(), 0u);
}

TEST(Mailbox, SequenceNumbersCountEveryAcceptedMessage) {
  Box box(3, false);
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(is<Box::Queued>(box.push(tell(i))));
    EXPECT_EQ(box.pop().entry->sequence, static_cast<uint64_t>(i));
  }
  ASSERT_TRUE(is<Box::Queued>(box.push(tell(9))));
  EXPECT_EQ(box.pop().entry->sequence, 9u);
  EXPECT_EQ(box.accepted_count(), 10u);
}

// Values are a sender's letter times 100 plus its number: a message goes
// ahead of its sender's later ones, and stays behind everything else.
TEST(Mailbox, AnOrderedPushGoesAheadOfItsSendersLaterMessagesOnly) {
  auto compare_to = [](int pushed) {
    return [pushed](const Message& queued) {
      if (*queued / 100 != pushed / 100) return Box::Order::kUnordered;
      return *queued < pushed ? Box::Order::kBefore : Box::Order::kAfter;
    };
  };
  Box box(std::nullopt, false);
  for (int value : {101, 201, 103, 202, 104}) ASSERT_TRUE(is<Box::Queued>(box.push(tell(value))));
  ASSERT_TRUE(is<Box::Queued>(box.push_ordered(tell(102), compare_to(102))));
  ASSERT_TRUE(is<Box::Queued>(box.push_ordered(tell(203), compare_to(203))));
  ASSERT_TRUE(is<Box::Queued>(box.push_ordered(tell(100), compare_to(100))));
  std::vector<int> order;
  uint64_t last_sequence = 0;
  while (box.size() > 0) {
    Box::Popped popped = box.pop();
    EXPECT_GE(popped.entry->sequence, last_sequence);
    last_sequence = popped.entry->sequence;
    order.push_back(value_of(popped));
  }
  EXPECT_EQ(order, (std::vector<int>{100, 101, 201, 102, 103, 202, 104, 203}));
  EXPECT_EQ(box.accepted_count(), 8u);

  Box full(1, false);
  ASSERT_TRUE(is<Box::Queued>(full.push(tell(102))));
  EXPECT_TRUE(is<Box::Refused>(full.push_ordered(tell(101), compare_to(101))));
}

// A message of a sender and its number (0: none; no sender: this node's).
struct Numbered {
  std::string label;
  std::optional<NodeId> sender;
  uint64_t sent = 0;
};
using NumberedBox = Mailbox<Numbered>;

struct AddressHash {
  size_t operator()(const NodeId& node) const { return std::hash<std::string>()(node.address.value_or("")); }
};

NodeId sender_at(std::string address) { return NodeId{std::move(address), {}}; }

std::pair<const NodeId*, uint64_t> number_of(const Numbered& message) {
  return {message.sender ? &*message.sender : nullptr, message.sent};
}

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
  constexpr size_t kBound = 2 * SenderMarks<AddressHash>::kFirstRebuild;
  NumberedBox box(std::nullopt, false);
  SenderMarks<AddressHash> marks(AddressHash{});
  for (int i = 0; i < 10000; ++i) {
    box.push_numbered({{"read", sender_at(std::to_string(i)), 1}, std::nullopt}, marks, number_of);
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
  box.push_numbered({{"six", staying, 6}, std::nullopt}, marks, number_of);
  EXPECT_EQ(labels_of(box), (std::vector<std::string>{"six", "seven"}));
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
  EXPECT_EQ(box.size(), 1u);
  // A target that is only a waiter.
  EXPECT_TRUE(is<Box::RemovedWaiter>(box.remove(request(8))));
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
  EXPECT_EQ(drained.waiters, (std::vector{request(2), entity("x")}));
  EXPECT_EQ(box.size(), 0u);
  EXPECT_EQ(box.waiter_count(), 0u);
  EXPECT_TRUE(is<Box::Queued>(box.push(tell(5))));
}

}  // namespace
}  // namespace quorl
