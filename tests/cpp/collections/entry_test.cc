/*
 * Checks a key that holds one bytes value beside a generation number, where an empty key accepts a
 * Put only if it names the next generation. The table starts from given pages and compares what is
 * written and answered. The last test takes one key through refusal, put, removal and retirement,
 * moving by hand the clock that supplies the generation of a fresh or reset key.
 */
#include "collections/entry.h"

#include <gtest/gtest.h>

#include <limits>

#include "collection_testing.h"

namespace quorl {
namespace {

using namespace testing;

// The last generation there is. The next one after it is taken to be itself, so a Put on an empty
// key at the top must list this same number.
constexpr int64_t kTopGeneration = std::numeric_limits<int64_t>::max();

// Both pages are part of the state even when the key is empty: the value is then nil and the
// generation still counts.
PageMap entry_state(Bytes value, int64_t generation) {
  return {{"generation", i64(generation)}, {"value", std::move(value)}};
}

TEST(Entry, Operations) {
  // On an empty key at generation 10, a Put listing 11 stores the value, moves to 11 and answers
  // 0; one listing 10 writes nothing and answers 11, the number to list instead. A filled key
  // ignores the number and keeps its generation. Retire moves an empty key forward and answers
  // where it stands, or 0 if a value is there. Remove answers whether there was a value, with the
  // generation it had; the last true in its row marks the reset.
  const OperationCase cases[] = {
      {"put names the next generation", entry_state(nil(), 10),
       ask("Put", {{"value", bin("v")}, {"listed", i64(11)}}), entry_state(bin("v"), 11), i64(0)},
      {"put names another generation", entry_state(nil(), 10),
       ask("Put", {{"value", bin("v")}, {"listed", i64(10)}}), std::nullopt, i64(11)},
      {"put into a filled key overwrites", entry_state(bin("v"), 11),
       ask("Put", {{"value", bin("w")}, {"listed", i64(3)}}), entry_state(bin("w"), 11), i64(0)},
      {"the next generation stops at the top", entry_state(nil(), kTopGeneration),
       ask("Put", {{"value", bin("v")}, {"listed", i64(kTopGeneration)}}), entry_state(bin("v"), kTopGeneration),
       i64(0)},
      {"put without listed", entry_state(nil(), 10), ask("Put", {{"value", bin("v")}}),
       std::nullopt, std::nullopt},
      {"put without value", entry_state(nil(), 10), ask("Put", {{"listed", i64(11)}}), std::nullopt,
       std::nullopt},
      {"put a nil value", entry_state(nil(), 10),
       ask("Put", {{"value", nil()}, {"listed", i64(11)}}), std::nullopt, std::nullopt},
      {"retire forward", entry_state(nil(), 10), ask("Retire", {{"listed", i64(20)}}),
       entry_state(nil(), 20), i64(20)},
      {"retire a negative generation", entry_state(nil(), -10),
       ask("Retire", {{"listed", i64(-5)}}), entry_state(nil(), -5), i64(-5)},
      {"retire the same generation", entry_state(nil(), 10), ask("Retire", {{"listed", i64(10)}}),
       std::nullopt, i64(10)},
      {"retire a filled key", entry_state(bin("v"), 10), ask("Retire", {{"listed", i64(20)}}),
       std::nullopt, i64(0)},
      {"retire without listed", entry_state(nil(), 10), ask("Retire", {}), std::nullopt,
       std::nullopt},
      {"remove a value", entry_state(bin("v"), 12), ask("Remove", {}), std::nullopt,
       array({boolean(true), i64(12)}), true},
      {"remove nothing", entry_state(nil(), 12), ask("Remove", {}), std::nullopt,
       array({boolean(false), i64(12)})},
      {"get", entry_state(bin("v"), 1), ask("Get", {}), std::nullopt, bin("v")},
      {"contains", entry_state(bin(""), 1), ask("Contains", {}), std::nullopt, boolean(true)},
      {"a str value page is none",
       {{"value", str("v")}},
       ask("Contains", {}),
       std::nullopt,
       boolean(false)},
      {"an absent generation reads 0",
       {},
       ask("Put", {{"value", bin("v")}, {"listed", i64(1)}}),
       entry_state(bin("v"), 1),
       i64(0)},
  };
  // The rows bring their own pages, so the clock is fixed at 0, the same number an absent
  // generation page reads as.
  expect_operations(EntryBehavior([] { return int64_t{0}; }), cases);
}

TEST(Entry, AFreshKeyTakesItsGenerationFromTheClock) {
  int64_t clock = 1'700'000'000'000'000;
  // The clock is captured by reference, so that changing the local variable below changes what the
  // behaviour reads at its next reset.
  const EntryBehavior entry([&] { return clock; });
  TestKey key(entry);
  EXPECT_EQ(key.pages(), entry_state(nil(), clock));
  EXPECT_TRUE(entry.holds_nothing_more(key.pages()));

  // The fresh key stands at the clock's value, so the next generation is one more. Listing the
  // clock itself is refused, and the reply carries the number that the following Put uses.
  EXPECT_EQ(key.send(ask("Put", {{"value", bin("v")}, {"listed", i64(clock)}}, asker(1))).sends,
            std::vector{reply(asker(1), i64(clock + 1))});
  key.send(ask("Put", {{"value", bin("v")}, {"listed", i64(clock + 1)}}, asker(1)));
  EXPECT_EQ(key.pages(), entry_state(bin("v"), clock + 1));
  EXPECT_FALSE(entry.holds_nothing_more(key.pages()));

  // Removing resets the key, which reads the clock again.
  clock += 5'000;
  // The clock has already moved when Remove is sent, so the generation that is reported, the one
  // the value was stored under, has to be counted back by 5000.
  EXPECT_EQ(key.send(ask("Remove", {}, asker(1))).sends,
            std::vector{reply(asker(1), array({boolean(true), i64(clock - 5'000 + 1)}))});
  // The new generation lies past the removed one, so a Put that lists a number from before the
  // removal no longer matches.
  EXPECT_EQ(key.pages(), entry_state(nil(), clock));

  // A retired generation is kept only while the key is active: an empty key
  // holds nothing more, whatever its generation.
  key.send(ask("Retire", {{"listed", i64(clock + 100)}}, asker(1)));
  EXPECT_TRUE(entry.holds_nothing_more(key.pages()));
}

}  // namespace
}  // namespace quorl
