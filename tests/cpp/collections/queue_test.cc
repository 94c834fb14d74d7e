/*
 * Checks a queue that is split over several keys: one key keeps the head and tail positions, and
 * numbered segment keys hold the items. A segment without pages cannot tell whether it is new or
 * was used up and dropped, so it first asks the queue key for the positions and decides when the
 * answer comes back with the original message. A segment that has pages answers alone. The tests
 * take the queue key, the two passes and the segment's own operations one by one, then
 * QueueScenario joins them as a producer and a consumer would.
 */
#include "collections/queue.h"

#include <gtest/gtest.h>

#include <deque>

#include "collection_testing.h"
#include "collections/queue_segment.h"

namespace quorl {
namespace {

using namespace testing;

const RequestRef kQueue = entity("quorl.collections:queue.actor", "jobs");

PageMap positions(int64_t head, int64_t tail) { return {{"head", i64(head)}, {"tail", i64(tail)}}; }

// `taken` counts the items at the front of the list that were already handed out, so the live
// items are those from that index on.
PageMap segment_state(std::initializer_list<Bytes> items, int64_t taken, bool sealed) {
  return {{"items", array(items)}, {"sealed", boolean(sealed)}, {"taken", i64(taken)}};
}

Bytes items_reply(std::initializer_list<Bytes> items, bool sealed) {
  return array({array(items), boolean(sealed)});
}

TEST(Queue, AdvanceOnlyMovesForward) {
  // `written` is false where the pages must be left alone; head and tail are the positions
  // expected in the reply in either case.
  struct Case {
    PageMap pages;
    std::vector<Field> fields;
    int64_t head;
    int64_t tail;
    bool written;
  };
  // Positions never go back, and the tail is pulled up to the head: from (0, 0), head 5 gives (5,
  // 5). A head of 3 and a tail of 4 leave (5, 5) as it is. If a field comes twice the last one
  // counts, and a page that cannot be read stands for 0.
  const Case cases[] = {
      {positions(0, 0), {{"head", i64(5)}}, 5, 5, true},
      {positions(5, 5), {{"head", i64(3)}, {"tail", i64(4)}}, 5, 5, false},
      {positions(2, 3), {{"tail", i64(9)}}, 2, 9, true},
      {positions(2, 3), {}, 2, 3, false},
      {positions(0, 0), {{"head", i64(-5)}, {"tail", i64(-1)}}, 0, 0, false},
      {{}, {{"head", i64(1)}, {"head", i64(0)}}, 0, 0, false},
      {{{"head", str("x")}, {"tail", i64(2)}}, {{"head", i64(1)}}, 1, 2, true},
  };
  const QueueBehavior queue;
  for (const Case& c : cases) {
    const CollectionOutcome outcome =
        handle_message(queue, c.pages, ask("Advance", c.fields, asker(1)));
    // The reply has both positions even when nothing moved, which lets an Advance serve as a plain
    // read of them.
    EXPECT_EQ(outcome.sends, std::vector{reply(asker(1), array({i64(c.head), i64(c.tail)}))});
    EXPECT_EQ(outcome.pages, c.written ? std::optional(positions(c.head, c.tail)) : std::nullopt);
  }
  EXPECT_TRUE(queue.holds_nothing_more(positions(0, 0)));
  EXPECT_FALSE(queue.holds_nothing_more(positions(0, 1)));
}

TEST(QueueSegment, AFreshSegmentAsksTheQueueFirst) {
  const QueueSegmentBehavior segment;
  const Bytes offer =
      ask("queue_segment.Offer",
          {{"value", bin("a")}, {"at", i64(3)}, {"index", ref_bytes(kQueue)}}, asker(1));

  CollectionOutcome first = handle_message(segment, {}, offer);
  ASSERT_TRUE(first.follow_up.has_value());
  EXPECT_EQ(first.follow_up->target, kQueue);
  // The first pass leaves no trace, so the key is still without pages when the answer arrives, and
  // the message has to be given to it again.
  EXPECT_FALSE(first.pages || first.reset || first.deadline);
  EXPECT_TRUE(first.sends.empty());
  // Asking to advance to 0 and 0 cannot move anything, so this request only reads the positions.
  // 0x92 opens an array of name and fields, 0x83 a map of three fields, and reply_to names who
  // receives the answer.
  EXPECT_EQ(
      hex(follow_up_message(first, asker(40))),
      hex(concat(bytes({0x92}), str("Advance"), bytes({0x83}), str("reply_to"),
                 ref_bytes(asker(40)), str("head"), bytes({0x00}), str("tail"), bytes({0x00}))));

  // Runs the second pass alone, on a key that still has no pages, with any answer the test wants
  // to try. The segment's `at` of 3 is compared with the tail: 3 is behind a tail of 4 and stale,
  // but at a tail of 3 and live.
  const auto second = [&](const Bytes& message, const Bytes& answer) {
    return segment.handle_or_nothing({}, collection_input::Answered{message, answer}, 0.0);
  };
  // Behind the tail: the segment was used up and dropped.
  CollectionOutcome stale = second(offer, array({i64(0), i64(4)}));
  EXPECT_EQ(stale.sends, std::vector{reply(asker(1), boolean(false))});
  EXPECT_TRUE(stale.reset);
  EXPECT_FALSE(stale.pages.has_value());
  // A stale segment reads as empty and sealed, which tells a consumer to move on to the next one
  // instead of waiting here for items.
  for (const std::string_view name : {"Take", "Peek"}) {
    const Bytes read = ask(name, {{"at", i64(3)}, {"index", ref_bytes(kQueue)}}, asker(2));
    EXPECT_TRUE(handle_message(segment, {}, read).follow_up.has_value());
    EXPECT_EQ(second(read, array({i64(0), i64(4)})).sends,
              std::vector{reply(asker(2), items_reply({}, true))});
  }

  // At the tail: live, and its three pages are written even when nothing
  // changed.
  CollectionOutcome live = second(offer, array({i64(0), i64(3), str("more")}));
  EXPECT_EQ(live.sends, std::vector{reply(asker(1), boolean(true))});
  // The third element of the answer, "more", is ignored; the first two are what the segment reads.
  EXPECT_EQ(live.pages, segment_state({bin("a")}, 0, false));
  EXPECT_FALSE(live.reset);
  const Bytes take = ask("Take", {{"at", i64(3)}, {"index", ref_bytes(kQueue)}}, asker(2));
  CollectionOutcome taken = second(take, array({i64(0), i64(3)}));
  EXPECT_EQ(taken.sends, std::vector{reply(asker(2), items_reply({}, false))});
  // Writing the pages even for an empty Take is what makes the segment known as live, so that
  // later requests do not ask the queue again.
  EXPECT_EQ(taken.pages, segment_state({}, 0, false));
  EXPECT_EQ(hex(taken.pages->at("items")), "90");
  EXPECT_EQ(hex(taken.pages->at("taken")), "00");
  EXPECT_EQ(hex(taken.pages->at("sealed")), "c2");

  // Size and Clear need no queue.
  EXPECT_EQ(handle_message(segment, {}, ask("Size", {}, asker(5))).sends,
            std::vector{reply(asker(5), i64(0))});
  // Clear on a fresh segment answers but writes nothing, so the segment stays fresh and its next
  // Offer still asks the queue.
  const CollectionOutcome cleared = handle_message(segment, {}, ask("Clear", {}, asker(5)));
  EXPECT_EQ(cleared.sends, std::vector{reply(asker(5), nil())});
  EXPECT_FALSE(cleared.pages.has_value());

  // What the two passes cannot do without.
  const Bytes no_index = ask("Offer", {{"value", bin("a")}, {"at", i64(3)}}, asker(1));
  const Bytes no_at = ask("Offer", {{"value", bin("a")}, {"index", ref_bytes(kQueue)}}, asker(1));
  // Without an index there is no queue to ask, so the first pass already gives up. Without `at`
  // there is nothing to compare with the tail, so the second pass does.
  EXPECT_TRUE(is_empty(handle_message(segment, {}, no_index)));
  EXPECT_TRUE(is_empty(second(no_at, array({i64(0), i64(0)}))));
  // The answer must hold at least two integers within the signed 64-bit range. Anything else gives
  // an empty outcome: no reply, and no pages from which the segment would later pass as live.
  for (const Bytes& answer : {array({i64(0)}), nil(), array({i64(0), str("1")}),
                              array({i64(0), u64(uint64_t{1} << 63)})}) {
    EXPECT_TRUE(is_empty(second(offer, answer))) << hex(answer);
  }
  // An index that is not a reference does not read.
  EXPECT_TRUE(is_empty(handle_message(
      segment, {}, ask("Offer", {{"value", bin("a")}, {"index", nil()}}, asker(1)))));
}

TEST(QueueSegment, OfferSealsByCountAndBySize) {
  const QueueSegmentBehavior segment;
  const auto offer = [](size_t size) {
    return ask("Offer", {{"value", bin(Bytes(size, 'x'))}}, asker(1));
  };

  // Starting from written pages rather than none keeps the queue out of this test, since such a
  // segment decides by itself.
  TestKey by_count(segment, segment_state({}, 0, false));
  for (size_t i = 0; i < kSegmentItems; ++i) {
    ASSERT_EQ(by_count.send(offer(1)).sends[0].body, boolean(true)) << i;
    // The offer that brings the count to kSegmentItems is accepted and seals the segment in the
    // same step; only the one after it is refused.
    ASSERT_EQ(read_queue_segment(by_count.pages()).sealed, i + 1 == kSegmentItems) << i;
  }
  EXPECT_EQ(by_count.send(offer(1)).sends[0].body, boolean(false));
  EXPECT_EQ(read_queue_segment(by_count.pages()).items.size(), kSegmentItems);

  TestKey by_size(segment, segment_state({}, 0, false));
  EXPECT_EQ(by_size.send(offer(40000)).sends[0].body, boolean(true));
  EXPECT_FALSE(read_queue_segment(by_size.pages()).sealed);
  // 40000 + 40000 is more than a segment may hold, so the second item is refused. The refusal
  // seals the segment as well, although a smaller item would still have fitted; otherwise later
  // items could slip in before the refused one.
  EXPECT_EQ(by_size.send(offer(40000)).sends[0].body, boolean(false));
  EXPECT_TRUE(read_queue_segment(by_size.pages()).sealed);
  EXPECT_EQ(read_queue_segment(by_size.pages()).items.size(), 1u);

  TestKey exactly_full(segment, segment_state({}, 0, false));
  // The limit itself is still allowed: kSegmentBytes - 10 and then 10 fill the segment to the last
  // byte, and the second item is accepted and seals it.
  exactly_full.send(offer(kSegmentBytes - 10));
  EXPECT_EQ(exactly_full.send(offer(10)).sends[0].body, boolean(true));
  EXPECT_TRUE(read_queue_segment(exactly_full.pages()).sealed);

  // An empty segment accepts an item of any size. If it did not, an item above the limit would fit
  // in no segment, and a producer would move the tail on without end.
  TestKey one_large(segment, segment_state({}, 0, false));
  EXPECT_EQ(one_large.send(offer(100000)).sends[0].body, boolean(true));
  EXPECT_TRUE(read_queue_segment(one_large.pages()).sealed);
}

TEST(QueueSegment, Operations) {
  struct Case {
    const char* what;
    PageMap pages;
    Bytes message;
    std::optional<PageMap> written;
    Bytes reply;
  };
  const Bytes a = bin("a"), b = bin("b"), c = bin("c"), d = bin("d"), e = bin("e");
  // Take drops handed-out items once they make up at least half the list: 2 of 3 leaves [c] with a
  // mark of 0, while 2 of 5 keeps the list and sets the mark to 2. Without a limit, or with a
  // negative one, it takes nothing. Peek shows just the next item. Size is the items minus the
  // mark, 5 - 2 = 3, and stops at 0 when the mark is past the end. One element of the wrong type
  // makes the whole list read as empty.
  const Case cases[] = {
      {"take drops what half the list took", segment_state({a, b, c}, 0, false),
       ask("Take", {{"limit", i64(2)}}, asker(1)), segment_state({c}, 0, false),
       items_reply({a, b}, false)},
      {"take keeps the list while less than half is taken", segment_state({a, b, c, d, e}, 0, true),
       ask("Take", {{"limit", i64(2)}}, asker(1)), segment_state({a, b, c, d, e}, 2, true),
       items_reply({a, b}, true)},
      {"take from the taken mark", segment_state({a, b, c, d, e}, 2, true),
       ask("Take", {{"limit", i64(9)}}, asker(1)), segment_state({}, 0, true),
       items_reply({c, d, e}, true)},
      {"take without a limit", segment_state({a}, 0, false), ask("Take", {}, asker(1)),
       std::nullopt, items_reply({}, false)},
      {"a negative limit takes nothing", segment_state({a}, 0, false),
       ask("Take", {{"limit", i64(-3)}}, asker(1)), std::nullopt, items_reply({}, false)},
      {"peek changes nothing", segment_state({a, b, c, d, e}, 2, true), ask("Peek", {}, asker(1)),
       std::nullopt, items_reply({c}, true)},
      {"peek at the end", segment_state({a}, 1, false), ask("Peek", {}, asker(1)), std::nullopt,
       items_reply({}, false)},
      {"size", segment_state({a, b, c, d, e}, 2, true), ask("Size", {}, asker(1)), std::nullopt,
       i64(3)},
      {"size past the items", segment_state({a}, 7, false), ask("Size", {}, asker(1)), std::nullopt,
       i64(0)},
      {"clear keeps the seal", segment_state({a, b}, 1, true), ask("Clear", {}, asker(1)),
       segment_state({}, 0, true), nil()},
      {"a sealed segment refuses", segment_state({a}, 0, true),
       ask("Offer", {{"value", bin("z")}}, asker(1)), std::nullopt, boolean(false)},
      {"unreadable items read as none",
       {{"items", array({a, str("b")})}, {"taken", i64(0)}},
       ask("Size", {}, asker(1)),
       std::nullopt,
       i64(0)},
  };
  const QueueSegmentBehavior segment;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const CollectionOutcome outcome = handle_message(segment, test.pages, test.message);
    EXPECT_EQ(outcome.sends, std::vector{reply(asker(1), test.reply)});
    EXPECT_EQ(outcome.pages, test.written);
    // These segments have pages of their own, so none of the requests may turn to the queue or
    // reset the key.
    EXPECT_FALSE(outcome.follow_up || outcome.reset);
  }
  EXPECT_TRUE(
      is_empty(handle_message(segment, segment_state({a}, 0, false), ask("Offer", {}, asker(1)))));
}

TEST(QueueSegment, HoldsNothingMoreOnceSealedAndTaken) {
  const QueueSegmentBehavior segment;
  const Bytes a = bin("a");
  EXPECT_TRUE(segment.holds_nothing_more({}));
  // An empty segment that is not sealed may still receive items, so it does not count as finished.
  // Sealed with its items taken does, whether they are still in the list behind the mark or
  // already dropped.
  EXPECT_FALSE(segment.holds_nothing_more(segment_state({}, 0, false)));
  EXPECT_FALSE(segment.holds_nothing_more(segment_state({a}, 0, true)));
  EXPECT_TRUE(segment.holds_nothing_more(segment_state({a}, 1, true)));
  EXPECT_TRUE(segment.holds_nothing_more(segment_state({}, 0, true)));
}

// A producer and a consumer of one queue as its users would drive it: items
// go to the segment at the tail until it refuses one, then the tail moves on;
// items come from the segment at the head until it is sealed and empty, then
// the head moves on. Follow-up asks of fresh segments reach the queue key.
class QueueScenario {
 public:
  QueueScenario() : queue_(queue_behavior_) {}

  // Tries the segment at the tail, and on a refusal moves the tail and tries again. The loop ends
  // because a fresh segment at the tail accepts any single item.
  void produce(const Bytes& item) {
    for (;;) {
      const Bytes offer =
          ask("Offer", {{"value", bin(item)}, {"at", i64(tail_)}, {"index", ref_bytes(kQueue)}},
              asker(1));
      if (deliver(segment(tail_), offer) == boolean(true)) return;
      advance({}, tail_ + 1);
    }
  }

  // Takes up to `limit` items; none when the queue is empty.
  std::vector<Bytes> consume(int64_t limit) {
    // Before the tail there is a segment to look at for each position. At the tail itself one is
    // looked at only if it was already made, so consuming from an untouched queue creates nothing.
    while (head_ < tail_ || segments_.count(head_)) {
      const Bytes take =
          ask("Take", {{"limit", i64(limit)}, {"at", i64(head_)}, {"index", ref_bytes(kQueue)}},
              asker(2));
      const Bytes answer = deliver(segment(head_), take);
      MsgReader reader(answer);
      EXPECT_EQ(reader.read_array_len().value(), 2u);
      std::vector<Bytes> items(reader.read_array_len().value());
      for (Bytes& item : items) item = reader.read_bytes().value();
      const bool sealed = reader.read_bool().value();
      // Empty but not sealed means the consumer has caught up and more may still come, so the head
      // stays. Only empty and sealed together let it move on.
      if (!items.empty() || !sealed) return items;
      // This comes before the advance because head_ must still name the used-up segment.
      segment(head_).release_and_restart();
      advance(head_ + 1, {});
    }
    return {};
  }

  TestKey& segment(int64_t at) {
    // Builds the key in place the first time a position is used and leaves an existing one alone.
    // The reference stays valid while other segments are added, as std::map does not move its
    // elements.
    return segments_.try_emplace(at, segment_behavior_, segment_behavior_.initial_pages())
        .first->second;
  }
  int64_t head() const { return head_; }
  int64_t tail() const { return tail_; }

  // Hands `message` to `key`, carrying a follow-up to the queue and its
  // answer back; gives the reply.
  Bytes deliver(TestKey& key, const Bytes& message) {
    CollectionOutcome outcome = key.send(message);
    if (outcome.follow_up) {
      EXPECT_EQ(outcome.follow_up->target, kQueue);
      const CollectionOutcome positions = queue_.send(follow_up_message(outcome, asker(90)));
      EXPECT_EQ(positions.sends.size(), 1u);
      // The same message goes in again with the answer, because the segment stored nothing of it
      // in the first pass.
      outcome = key.answer(message, positions.sends.at(0).body);
    }
    EXPECT_EQ(outcome.sends.size(), 1u);
    // EXPECT_EQ does not end the function on a mismatch, so an empty list is handled here before
    // its first element is read.
    return outcome.sends.empty() ? Bytes() : outcome.sends[0].body;
  }

 private:
  // A position that is not given is left out of the request and stays where it is. Both local
  // copies are then taken from the queue's answer, since moving the head may pull the tail along.
  void advance(std::optional<int64_t> head, std::optional<int64_t> tail) {
    std::vector<Field> fields;
    if (head) fields.emplace_back("head", i64(*head));
    if (tail) fields.emplace_back("tail", i64(*tail));
    const CollectionOutcome moved = queue_.send(ask("Advance", fields, asker(3)));
    MsgReader reader(moved.sends.at(0).body);
    EXPECT_EQ(reader.read_array_len().value(), 2u);
    head_ = reader.read_i64().value();
    tail_ = reader.read_i64().value();
  }

  // The behaviours are declared ahead of the keys because members are set up in this order, and
  // queue_ is built from queue_behavior_.
  QueueBehavior queue_behavior_;
  QueueSegmentBehavior segment_behavior_;
  TestKey queue_;
  std::map<int64_t, TestKey> segments_;
  int64_t head_ = 0;
  int64_t tail_ = 0;
};

TEST(QueueSegment, AQueueFillsAndDrainsAcrossSegments) {
  QueueScenario queue;
  std::vector<Bytes> produced;
  for (int i = 0; i < 5; ++i) {
    produced.push_back(Bytes(30000, static_cast<uint8_t>('a' + i)));
    queue.produce(produced.back());
  }
  // Two items of 30000 bytes fill a segment: the third would pass 65536.
  EXPECT_EQ(queue.tail(), 2);
  // Items a and b go to segment 0, c and d to segment 1, and e alone to segment 2, which is not
  // sealed.
  for (int64_t at = 0; at < 3; ++at) {
    EXPECT_EQ(read_queue_segment(queue.segment(at).pages()).items.size(), at < 2 ? 2u : 1u);
  }

  std::vector<Bytes> consumed;
  // Takes one item at a time and stops at the first empty result, so the order is checked both
  // within a segment and from one to the next.
  for (std::vector<Bytes> items; !(items = queue.consume(1)).empty();) {
    consumed.insert(consumed.end(), items.begin(), items.end());
  }
  EXPECT_EQ(consumed, produced);
  // Segment 2 is empty but was never sealed, so the head stops there instead of going on to 3.
  EXPECT_EQ(queue.head(), 2);
  // The used-up segments left nothing behind; a late offer to one of them
  // finds it behind the tail and is refused without storing anything.
  EXPECT_TRUE(queue.segment(0).pages().empty());
  const Bytes late = ask(
      "Offer", {{"value", bin("late")}, {"at", i64(0)}, {"index", ref_bytes(kQueue)}}, asker(1));
  // The restarted segment has no pages, so it asks the queue, learns that the tail is 2 and finds
  // its own position 0 behind it.
  EXPECT_EQ(queue.deliver(queue.segment(0), late), boolean(false));
  EXPECT_TRUE(queue.segment(0).pages().empty());

  // The segment at the tail keeps taking items.
  queue.produce(bytes_of("f"));
  // A limit of 5 is an upper bound: the one item there is returned at once.
  EXPECT_EQ(queue.consume(5), std::vector<Bytes>{bytes_of("f")});
}

}  // namespace
}  // namespace quorl
