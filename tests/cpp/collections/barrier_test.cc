/*
 * Drives the barrier behaviour through encoded messages and deadline events and compares whole
 * outcomes: the replies sent, the pages written and the next deadline. A TestKey carries the pages
 * from one call to the next, so the calls within a test build on each other and their order
 * matters. An arrival either waits in "pending", is refused once its time has come, or completes
 * the group, which moves the waiters to "completed" and raises "generation". Time is passed in as
 * a plain number, which makes expiry exact to the tick. The last tests feed malformed messages,
 * non-finite deadlines and damaged pages.
 */
#include "collections/barrier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "collection_testing.h"

namespace quorl {
namespace {

using namespace testing;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Fills the whole id with one character, so party('a') is sixteen bytes of 'a' and the expected
// pages can spell it as Bytes(16, 'a').
PartyId party(char name) {
  PartyId id;
  id.fill(static_cast<uint8_t>(name));
  return id;
}

// The asker's number is separate from the party's name, so a test can let one party arrive twice
// and see which of its two requests gets the reply.
Bytes arrive(char name, int64_t parties, double until, int64_t asker_id) {
  return ask("barrier.Arrive",
             {{"id", bin(party(name))}, {"parties", i64(parties)}, {"until", f64(until)}},
             asker(asker_id));
}

// Sends are compared as a vector, so the order of the list counts: waiters are expected in the
// order they arrived.
std::vector<CollectionSend> answers(std::initializer_list<std::pair<int64_t, bool>> list) {
  std::vector<CollectionSend> sends;
  for (const auto& [id, released] : list) sends.push_back(reply(asker(id), boolean(released)));
  return sends;
}

TEST(Barrier, PagesAreExact) {
  const BarrierBehavior barrier;
  // 0x90 is an empty msgpack array and 0x00 the integer zero.
  EXPECT_EQ(barrier.initial_pages(), (PageMap{{"completed", bytes({0x90})},
                                              {"generation", bytes({0x00})},
                                              {"pending", bytes({0x90})}}));
  TestKey key(barrier);
  key.send(arrive('a', 2, 100.5, 1), 10.0);
  const Bytes id = concat(bytes({0xc4, 0x10}), Bytes(16, 'a'));
  EXPECT_EQ(hex(key.pages().at("pending")),
            hex(concat(bytes({0x91, 0x83}), str("id"), id, str("reply_to"), ref_bytes(asker(1)),
                       str("until"), bytes({0xcb, 0x40, 0x59, 0x20, 0, 0, 0, 0, 0}))));
  // The second of two parties releases the barrier at time 10. Each party is remembered until the
  // later of its own deadline and now + 30: 'a' keeps 100.5, while 'b' asked for 20.0 and gets
  // 40.0, the double that starts with 0x40, 0x44.
  key.send(arrive('b', 2, 20.0, 2), 10.0);
  EXPECT_EQ(hex(key.pages().at("completed")),
            hex(concat(bytes({0x92, 0x82}), str("id"), id, str("until"),
                       bytes({0xcb, 0x40, 0x59, 0x20, 0, 0, 0, 0, 0}), bytes({0x82}), str("id"),
                       bytes({0xc4, 0x10}), Bytes(16, 'b'), str("until"),
                       bytes({0xcb, 0x40, 0x44, 0, 0, 0, 0, 0, 0}))));
  EXPECT_EQ(hex(key.pages().at("pending")), "90");
  EXPECT_EQ(hex(key.pages().at("generation")), "01");
}

TEST(Barrier, ReleasesItsPartiesTogether) {
  const BarrierBehavior barrier;
  TestKey key(barrier);
  CollectionOutcome outcome = key.send(arrive('a', 3, 1050.0, 1), 1000.0);
  EXPECT_TRUE(outcome.sends.empty());
  EXPECT_EQ(outcome.deadline, 1050.0);
  outcome = key.send(arrive('b', 3, 1040.0, 2), 1000.0);
  EXPECT_TRUE(outcome.sends.empty());
  // The deadline reported is the earliest among the waiters, so the later arrival with 1040 pulls
  // it forward from 1050.
  EXPECT_EQ(outcome.deadline, 1040.0);
  EXPECT_EQ(key.send(ask("Waiting", {}, asker(9)), 1000.0).sends,
            std::vector{reply(asker(9), i64(2))});

  // Released at 1001, 'c' is remembered until 1001 + 30 = 1031, because its own 1010 is earlier;
  // 'a' and 'b' keep 1050 and 1040.
  outcome = key.send(arrive('c', 3, 1010.0, 3), 1001.0);
  EXPECT_EQ(outcome.sends, answers({{1, true}, {2, true}, {3, true}}));
  const BarrierState released = read_barrier(key.pages());
  EXPECT_EQ(released.generation, 1u);
  EXPECT_TRUE(released.pending.empty());
  // Remembered until their own deadline, but at least 30 seconds.
  EXPECT_EQ(released.completed,
            (std::vector<BarrierPassed>{
                {party('a'), 1050.0}, {party('b'), 1040.0}, {party('c'), 1031.0}}));
  EXPECT_EQ(outcome.deadline, 1031.0);
  // The key can't be dropped while it remembers released parties: a party that repeats its arrival
  // would then wait for a group that has already gone.
  EXPECT_FALSE(barrier.holds_nothing_more(key.pages()));

  // A released party that arrives again passes at once, and changes nothing.
  outcome = key.send(arrive('c', 3, 1100.0, 4), 1020.0);
  EXPECT_EQ(outcome.sends, answers({{4, true}}));
  // No pages are written, so the new deadline of 1100 does not extend the time 'c' is remembered;
  // it still ends at 1031.
  EXPECT_FALSE(outcome.pages.has_value());
  // Cancelling after the release answers true: the party learns that it passed after all.
  EXPECT_EQ(key.send(ask("Cancel", {{"id", bin(party('c'))}}, asker(5)), 1020.0).sends,
            answers({{5, true}}));

  // Once its time is over it is forgotten, and waits again.
  outcome = key.deadline(1031.0);
  EXPECT_TRUE(outcome.sends.empty());
  EXPECT_EQ(read_barrier(key.pages()).completed.size(), 2u);
  EXPECT_EQ(outcome.deadline, 1040.0);
  outcome = key.send(arrive('c', 3, 1100.0, 6), 1035.0);
  EXPECT_TRUE(outcome.sends.empty());
  EXPECT_EQ(read_barrier(key.pages()).pending.size(), 1u);
}

TEST(Barrier, Arrivals) {
  const BarrierBehavior barrier;
  // The messages of a case all go to one key at time 100, and last_sends is what the final message
  // alone produced; waiting and generation describe the pages after it.
  struct Case {
    const char* what;
    std::vector<Bytes> arrivals;  // at time 100
    std::vector<CollectionSend> last_sends;
    size_t waiting;
    uint64_t generation;
  };
  // The release needs the number of waiters to equal the parties of the message just received. Two
  // waiters with a last count of 2 go, though the first asked for 3; three waiters with a last
  // count of 1 stay, and so does one waiter with 0. A repeated arrival replaces the reply target,
  // so asker 2 is answered at the release and asker 1 is not. A cancel replies to whoever sent it,
  // not to the waiter it removes.
  const Case cases[] = {
      {"one party releases at once", {arrive('a', 1, 200.0, 1)}, answers({{1, true}}), 0, 1},
      {"an arrival already late", {arrive('a', 2, 100.0, 1)}, answers({{1, false}}), 0, 0},
      {"a repeated arrival keeps one waiter",
       {arrive('a', 2, 150.0, 1), arrive('a', 2, 160.0, 2)},
       {},
       1,
       0},
      {"the repeated one is answered at the release",
       {arrive('a', 2, 150.0, 1), arrive('a', 2, 160.0, 2), arrive('b', 2, 150.0, 3)},
       answers({{2, true}, {3, true}}),
       0,
       1},
      {"the count of the last arrival releases",
       {arrive('a', 3, 150.0, 1), arrive('b', 2, 150.0, 2)},
       answers({{1, true}, {2, true}}),
       0,
       1},
      {"more waiters than parties do not release",
       {arrive('a', 3, 150.0, 1), arrive('b', 3, 150.0, 2), arrive('c', 1, 150.0, 3)},
       {},
       3,
       0},
      {"parties 0 never releases", {arrive('a', 0, 150.0, 1)}, {}, 1, 0},
      {"cancel a waiter",
       {arrive('a', 2, 150.0, 1), ask("Cancel", {{"id", bin(party('a'))}}, asker(2))},
       answers({{2, false}}),
       0,
       0},
      {"cancel a stranger",
       {arrive('a', 2, 150.0, 1), ask("Cancel", {{"id", bin(party('z'))}}, asker(2))},
       answers({{2, false}}),
       1,
       0},
      {"a told cancel takes the waiter out without a reply",
       {arrive('a', 2, 150.0, 1), message("Cancel", {{"id", bin(party('a'))}})},
       {},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestKey key(barrier);
    CollectionOutcome outcome;
    for (const Bytes& message : c.arrivals) outcome = key.send(message, 100.0);
    EXPECT_EQ(outcome.sends, c.last_sends);
    const BarrierState state = read_barrier(key.pages());
    EXPECT_EQ(state.pending.size(), c.waiting);
    EXPECT_EQ(state.generation, c.generation);
  }
}

TEST(Barrier, LateWaitersAreRefusedAtTheirDeadline) {
  const BarrierBehavior barrier;
  TestKey key(barrier);
  key.send(arrive('a', 4, 110.0, 1), 100.0);
  key.send(arrive('b', 4, 110.5, 2), 100.0);
  key.send(arrive('c', 4, 120.0, 3), 100.0);

  // At exactly 110.0 only 'a' is due; 'b', half a unit later, becomes the next deadline.
  CollectionOutcome outcome = key.deadline(110.0);
  EXPECT_EQ(outcome.sends, answers({{1, false}}));
  EXPECT_EQ(outcome.deadline, 110.5);

  // The expired ones are answered first, before the reply of the message.
  outcome = key.send(ask("Waiting", {}, asker(9)), 130.0);
  EXPECT_EQ(outcome.sends, (std::vector{reply(asker(2), boolean(false)),
                                        reply(asker(3), boolean(false)), reply(asker(9), i64(0))}));
  EXPECT_FALSE(outcome.deadline.has_value());
  // Nothing released yet and nobody waiting: nothing worth keeping.
  EXPECT_TRUE(barrier.holds_nothing_more(key.pages()));
}

TEST(Barrier, AMalformedMessageDoesNothingAtAll) {
  const BarrierBehavior barrier;
  TestKey key(barrier);
  key.send(arrive('a', 2, 110.0, 1), 100.0);
  // Each entry breaks one rule: an id of 15 bytes, a negative count, a count beyond int64, an
  // integer where "until" must be a float, a missing "until", a cancel without an id, and a
  // question without a reply target.
  const Bytes refused[] = {
      ask("Arrive", {{"id", bin(Bytes(15, 'b'))}, {"parties", i64(2)}, {"until", f64(150.0)}},
          asker(2)),
      ask("Arrive", {{"id", bin(party('b'))}, {"parties", i64(-1)}, {"until", f64(150.0)}},
          asker(2)),
      ask("Arrive",
          {{"id", bin(party('b'))}, {"parties", u64(uint64_t{1} << 63)}, {"until", f64(150.0)}},
          asker(2)),
      ask("Arrive", {{"id", bin(party('b'))}, {"parties", i64(2)}, {"until", i64(150)}}, asker(2)),
      ask("Arrive", {{"id", bin(party('b'))}, {"parties", i64(2)}}, asker(2)),
      ask("Cancel", {}, asker(2)),
      message("Waiting", {}),
  };
  for (const Bytes& bytes : refused) {
    // Even the waiter whose deadline has come is not answered.
    EXPECT_TRUE(is_empty(key.send(bytes, 200.0))) << hex(bytes);
  }
  // The waiter was due at 110 and is still there at 200, which proves that the refused messages
  // left the pages untouched.
  EXPECT_EQ(key.deadline(200.0).sends, answers({{1, false}}));
}

TEST(Barrier, DeadlinesAreFiniteOrAbsent) {
  const BarrierBehavior barrier;
  struct Case {
    std::vector<double> untils;
    std::optional<double> deadline;
  };
  // NaN and infinity are accepted as "until", but such a waiter sets no deadline. With NaN, 150,
  // infinity and 140 the result is 140, the smallest finite one.
  const Case cases[] = {
      {{}, std::nullopt},
      {{kNan}, std::nullopt},
      {{kInfinity}, std::nullopt},
      {{kNan, 150.0, kInfinity, 140.0}, 140.0},
  };
  for (const Case& c : cases) {
    TestKey key(barrier);
    // The deadline event on the empty key supplies the outcome for the case without arrivals.
    CollectionOutcome outcome = key.deadline(100.0);
    char name = 'a';
    // Each arrival gets a new name, and 9 parties are more than any case sends, so nothing is
    // merged or released and the waiters can be counted.
    for (const double until : c.untils) outcome = key.send(arrive(name++, 9, until, 1), 100.0);
    EXPECT_EQ(outcome.deadline, c.deadline);
    EXPECT_EQ(read_barrier(key.pages()).pending.size(), c.untils.size()) << "never refused";
  }
  // A float 32 "until" reads too.
  TestKey key(barrier);
  const Bytes until32 = bytes({0xca, 0x43, 0x16, 0, 0});  // 150.0f
  const CollectionOutcome outcome = key.send(
      ask("Arrive", {{"id", bin(party('a'))}, {"parties", i64(2)}, {"until", until32}}, asker(1)),
      100.0);
  EXPECT_EQ(outcome.deadline, 150.0);
}

TEST(Barrier, UnreadablePages) {
  const BarrierBehavior barrier;
  const Bytes good_waiter =
      map({{"id", bin(party('a'))}, {"reply_to", ref_bytes(asker(1))}, {"until", f64(150.0)}});
  // Each page is damaged in its own way: a negative generation, a list in which one waiter lacks
  // "reply_to", and a released id with an unknown field and no "until".
  const PageMap pages = {
      {"generation", i64(-3)},
      {"pending", array({good_waiter, map({{"id", bin(party('b'))}, {"until", f64(150.0)}})})},
      {"completed", array({map({{"id", bin(party('c'))}, {"other", nil()}})})},
  };
  const BarrierState state = read_barrier(pages);
  EXPECT_EQ(state.generation, 0u);
  EXPECT_TRUE(state.pending.empty()) << "a waiter without reply_to spoils the list";
  // A released id without "until" reads 0.0, which is long past.
  EXPECT_EQ(state.completed, (std::vector<BarrierPassed>{{party('c'), 0.0}}));
  const CollectionOutcome outcome =
      handle_message(barrier, pages, ask("Waiting", {}, asker(2)), 100.0);
  // Handling the message writes readable pages again: the released id with time 0.0 has expired by
  // 100, so nothing is left but the initial state.
  EXPECT_EQ(outcome.pages, barrier.initial_pages());
  // The same good waiter reads well on its own, so it was its neighbour that emptied the list
  // above.
  EXPECT_EQ(read_barrier({{"pending", array({good_waiter})}}).pending.size(), 1u);
}

}  // namespace
}  // namespace quorl
