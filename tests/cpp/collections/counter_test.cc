/*
 * Checks the counter as a step from stored pages and one request to new pages and a reply, down to
 * the exact MessagePack bytes. The table runs one request per case from given pages. The later
 * tests send several requests to one TestKey, which carries the pages from each request to the
 * next, or hand the behaviour an input directly.
 */
#include "collections/counter.h"

#include <gtest/gtest.h>

#include <limits>

#include "collection_testing.h"

namespace quorl {
namespace {

using namespace testing;

// The value is a signed 64-bit integer, and these are the two ends where Add wraps: kMax + 1 gives
// kMin, and kMin - 1 gives kMax.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The whole state of a counter is this one page, so a map built here replaces everything the key
// holds.
PageMap at(Bytes value) { return {{".", std::move(value)}}; }

TEST(Counter, Operations) {
  // Each row gives the pages before, the request, the pages written and the reply. No pages means
  // nothing may be written; no pages and no reply means the request was not readable and has no
  // effect. Integers are stored in their shortest form whatever form they came in: 1 plus a delta
  // sent as d0 05 is stored as 06, while -40 needs the two bytes d0 d8.
  const OperationCase cases[] = {
      {"add to a fresh key", at(bytes({0x00})), ask("Add", {{"delta", i64(5)}}), at(bytes({0x05})),
       nil()},
      {"add without delta rewrites", at(i64(7)), ask("Add", {}), at(bytes({0x07})), nil()},
      {"add wraps at the top", at(i64(kMax)), ask("Add", {{"delta", i64(1)}}),
       at(bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})), nil()},
      {"add wraps at the bottom", at(i64(kMin)), ask("Add", {{"delta", i64(-1)}}),
       at(bytes({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})), nil()},
      {"delta in a signed form", at(i64(1)), ask("Add", {{"delta", bytes({0xd0, 0x05})}}),
       at(bytes({0x06})), nil()},
      {"the last delta counts", at(i64(0)), ask("Add", {{"delta", i64(1)}, {"delta", i64(-40)}}),
       at(bytes({0xd0, 0xd8})), nil()},
      {"reset", at(i64(-9)), ask("Reset", {}), at(bytes({0x00})), nil()},
      {"get -1", at(i64(-1)), ask("Get", {}), std::nullopt, bytes({0xff})},
      {"get 300", at(i64(300)), ask("Get", {}), std::nullopt, bytes({0xcd, 0x01, 0x2c})},
      {"absent page reads 0", {}, ask("Get", {}), std::nullopt, bytes({0x00})},
      {"a str page reads 0", at(str("x")), ask("Add", {{"delta", i64(2)}}), at(bytes({0x02})),
       nil()},
      {"a page above the signed range reads 0", at(u64(uint64_t{1} << 63)), ask("Get", {}),
       std::nullopt, bytes({0x00})},
      {"other keys are skipped", at(i64(3)), ask("Get", {{"x", array({map({})})}}), std::nullopt,
       bytes({0x03})},
      {"delta above the signed range", at(i64(0)), ask("Add", {{"delta", u64(uint64_t{1} << 63)}}),
       std::nullopt, std::nullopt},
      {"delta as a float", at(i64(0)), ask("Add", {{"delta", f64(1.0)}}), std::nullopt,
       std::nullopt},
      {"delta as a str", at(i64(0)), ask("Add", {{"delta", str("1")}}), std::nullopt, std::nullopt},
      {"a name in another case", at(i64(0)), ask("get", {}), std::nullopt, std::nullopt},
  };
  expect_operations(CounterBehavior(), cases);
}

// The check looks at the present pages and not at the history: 0 + 3 - 3 is stored as the same
// single byte 00 as a fresh counter, so the key again holds nothing more.
TEST(Counter, HoldsNothingMoreAtZero) {
  const CounterBehavior counter;
  TestKey key(counter);
  EXPECT_EQ(key.pages(), (PageMap{{".", bytes({0x00})}}));
  EXPECT_TRUE(counter.holds_nothing_more(key.pages()));
  key.send(ask("Add", {{"delta", i64(3)}}));
  EXPECT_FALSE(counter.holds_nothing_more(key.pages()));
  key.send(ask("Add", {{"delta", i64(-3)}}));
  EXPECT_TRUE(counter.holds_nothing_more(key.pages()));
  // Only the exact initial pages count: a stray page is worth keeping.
  EXPECT_FALSE(counter.holds_nothing_more({{".", bytes({0x00})}, {"x", bytes({0x00})}}));
}

TEST(Counter, AnsweredIsTheMessageItCarries) {
  const CounterBehavior counter;
  const Bytes add = ask("Add", {{"delta", i64(4)}});
  // The counter takes an answered input as if its message had just arrived, and the nil answer
  // plays no part: the initial 0 plus 4 is stored as 04, with one reply.
  const CollectionOutcome outcome =
      counter.handle_or_nothing(counter.initial_pages(), collection_input::Answered{add, nil()}, 0);
  EXPECT_EQ(outcome.pages, (PageMap{{".", bytes({0x04})}}));
  EXPECT_EQ(outcome.sends.size(), 1u);
}

}  // namespace
}  // namespace quorl
