#include "collections/counter.h"

#include <gtest/gtest.h>

#include <limits>

#include "collection_testing.h"

namespace quorl {
namespace {

using namespace testing;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Bytes counter_message(std::string_view name, std::vector<Field> fields = {}) {
  return ask(name, std::move(fields), asker(1));
}

TEST(Counter, Operations) {
  struct Case {
    const char* what;
    std::optional<Bytes> page;  // "." before; none: absent
    Bytes message;
    std::optional<Bytes> written;  // "." after; none: no page change
    std::optional<Bytes> reply;    // none: the empty outcome
  };
  const Case cases[] = {
      {"add to a fresh key", bytes({0x00}), counter_message("Add", {{"delta", i64(5)}}),
       bytes({0x05}), nil()},
      {"add without delta rewrites", i64(7), counter_message("Add"), bytes({0x07}), nil()},
      {"add wraps at the top", i64(kMax), counter_message("Add", {{"delta", i64(1)}}),
       bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), nil()},
      {"add wraps at the bottom", i64(kMin), counter_message("Add", {{"delta", i64(-1)}}),
       bytes({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), nil()},
      {"delta in a signed form", i64(1), counter_message("Add", {{"delta", bytes({0xd0, 0x05})}}),
       bytes({0x06}), nil()},
      {"the last delta counts", i64(0),
       counter_message("Add", {{"delta", i64(1)}, {"delta", i64(-40)}}), bytes({0xd0, 0xd8}),
       nil()},
      {"reset", i64(-9), counter_message("Reset"), bytes({0x00}), nil()},
      {"get -1", i64(-1), counter_message("Get"), std::nullopt, bytes({0xff})},
      {"get 300", i64(300), counter_message("Get"), std::nullopt, bytes({0xcd, 0x01, 0x2c})},
      {"absent page reads 0", std::nullopt, counter_message("Get"), std::nullopt, bytes({0x00})},
      {"a str page reads 0", str("x"), counter_message("Add", {{"delta", i64(2)}}), bytes({0x02}),
       nil()},
      {"a page above the signed range reads 0", u64(uint64_t{1} << 63), counter_message("Get"),
       std::nullopt, bytes({0x00})},
      {"other keys are skipped", i64(3), counter_message("Get", {{"x", array({map({})})}}),
       std::nullopt, bytes({0x03})},
      {"delta above the signed range", i64(0),
       counter_message("Add", {{"delta", u64(uint64_t{1} << 63)}}), std::nullopt, std::nullopt},
      {"delta as a float", i64(0), counter_message("Add", {{"delta", f64(1.0)}}), std::nullopt,
       std::nullopt},
      {"delta as a str", i64(0), counter_message("Add", {{"delta", str("1")}}), std::nullopt,
       std::nullopt},
      {"a name in another case", i64(0), counter_message("get"), std::nullopt, std::nullopt},
  };
  const CounterBehavior counter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageMap pages;
    if (c.page) pages.emplace(".", *c.page);
    const CollectionOutcome outcome = handle_message(counter, pages, c.message);
    if (!c.reply) {
      EXPECT_TRUE(is_empty(outcome));
      continue;
    }
    EXPECT_EQ(outcome.sends, std::vector{reply(asker(1), *c.reply)});
    ASSERT_EQ(outcome.pages.has_value(), c.written.has_value());
    if (c.written) {
      EXPECT_EQ(*outcome.pages, (PageMap{{".", *c.written}}));
    }
    EXPECT_FALSE(outcome.deadline || outcome.follow_up || outcome.reset);
  }
}

TEST(Counter, HoldsNothingMoreAtZero) {
  const CounterBehavior counter;
  TestKey key(counter);
  EXPECT_EQ(key.pages(), (PageMap{{".", bytes({0x00})}}));
  EXPECT_TRUE(counter.holds_nothing_more(key.pages()));
  key.send(counter_message("Add", {{"delta", i64(3)}}));
  EXPECT_FALSE(counter.holds_nothing_more(key.pages()));
  key.send(counter_message("Add", {{"delta", i64(-3)}}));
  EXPECT_TRUE(counter.holds_nothing_more(key.pages()));
  // Only the exact initial pages count: a stray page is worth keeping.
  EXPECT_FALSE(counter.holds_nothing_more({{".", bytes({0x00})}, {"x", bytes({0x00})}}));
}

TEST(Counter, AnsweredIsTheMessageItCarries) {
  const CounterBehavior counter;
  const Bytes add = counter_message("Add", {{"delta", i64(4)}});
  const CollectionOutcome outcome =
      counter.handle_or_nothing(counter.initial_pages(), collection_input::Answered{add, nil()}, 0);
  EXPECT_EQ(outcome.pages, (PageMap{{".", bytes({0x04})}}));
  EXPECT_EQ(outcome.sends.size(), 1u);
}

}  // namespace
}  // namespace quorl
