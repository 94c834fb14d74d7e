/*
 * Pins the numbering of the outcome alternatives and the behaviour of the ask chain helpers, which
 * cap a chain's length and spell out a cycle as text. The chain tests feed numbered entries
 * through the helpers, then read keys or holds to see which entries survived and in what order.
 * The tests share no state, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include "core/actor/ask_chain.h"
#include "core/actor/outcome.h"

namespace quorl {
namespace {

TEST(Outcome, TagsAndBuilders) {
  // The index follows the order of the alternatives, so inserting or reordering one breaks these
  // checks.
  EXPECT_EQ(Outcome(outcome::Value{}).index(), 0u);
  EXPECT_EQ(Outcome(outcome::Failed{}).index(), 1u);
  EXPECT_EQ(outcome_missing("a", "k").index(), 2u);
  EXPECT_EQ(outcome_full("a", "k").index(), 3u);
  EXPECT_EQ(outcome_unreached("a", "k").index(), 4u);
  EXPECT_EQ(outcome_unknown("a", "k").index(), 5u);
  EXPECT_EQ(Outcome(outcome::TooLarge{}).index(), 6u);
  EXPECT_EQ(Outcome(outcome::Cycle{}).index(), 7u);

  std::string actor = "chat:Room", key = "lobby";
  const Outcome full = outcome_full(actor, key);
  // Emptying the sources proves that the outcome owns its text instead of viewing the caller's
  // strings.
  actor.clear();
  key.clear();
  EXPECT_EQ(full, Outcome(outcome::Full{"chat:Room", "lobby"}));
}

std::vector<ChainEntry> chain_of(size_t length) {
  std::vector<ChainEntry> chain;
  // Counting from 1 and storing the number as both key and hold lets a surviving entry reveal its
  // original place.
  for (size_t i = 1; i <= length; ++i) chain.push_back({"a", std::to_string(i), i});
  return chain;
}

TEST(AskChain, KeepsTheLastSixteen) {
  const std::vector<ChainEntry> kept = keep_last_chain(chain_of(17));
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front().key, "2");
  EXPECT_EQ(kept.back().key, "17");
  EXPECT_EQ(keep_last_chain(chain_of(16)), chain_of(16));
  EXPECT_EQ(keep_last_chain(chain_of(0)), chain_of(0));
  // The last 16 of 1000 entries are 985 to 1000.
  EXPECT_EQ(keep_last_chain(chain_of(1000)).front().hold, 985u);
}

TEST(AskChain, AnAskerExtendsTheChainOfTheMessageItHandles) {
  const ChainEntry asker{"b", "x", 99};
  EXPECT_EQ(extend_chain({}, asker), std::vector<ChainEntry>{asker});
  std::vector<ChainEntry> short_chain = chain_of(3);
  short_chain.push_back(asker);
  EXPECT_EQ(extend_chain(chain_of(3), asker), short_chain);
  // Sixteen at most: the fifteen newest entries, then the asker.
  const std::vector<ChainEntry> long_chain = extend_chain(chain_of(20), asker);
  ASSERT_EQ(long_chain.size(), 16u);
  // Entries 6 to 20 fill indexes 0 to 14, leaving index 15 for the asker.
  EXPECT_EQ(long_chain.front().key, "6");
  EXPECT_EQ(long_chain[14].key, "20");
  EXPECT_EQ(long_chain.back(), asker);
}

TEST(AskChain, ACycleRunsFromTheTargetsEntryToTheEnd) {
  const std::vector<ChainEntry> chain = {{"A", "a", 1}, {"B", "b", 2}, {"C", "c", 3}};
  EXPECT_EQ(join_chain(chain, {"A", "a", 1}), "A/a -> B/b -> C/c -> A/a");
  // A/a comes before the match, so it is left out, and the target is repeated to close the loop.
  EXPECT_EQ(join_chain(chain, {"B", "b", 2}), "B/b -> C/c -> B/b");
  // Another handling of the same key, and another key, close no cycle.
  EXPECT_EQ(join_chain(chain, {"A", "a", 4}), std::nullopt);
  EXPECT_EQ(join_chain(chain, {"A", "b", 1}), std::nullopt);
  EXPECT_EQ(join_chain({}, {"A", "a", 1}), std::nullopt);
}

}  // namespace
}  // namespace quorl
