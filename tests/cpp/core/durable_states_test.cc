/*
 * Drives DurableStates, a cache of page states and deletions by actor and key, through recording,
 * saving and loading. record() stores a value under a new stamp, mark_dirty() asks for a save, and
 * take_save() or take_every_save() hands out the latest record and clears the mark. get_or_load()
 * starts a key from its cached entry, a stored value or an initial one. forget_deletion() drops an
 * entry only if the stamp it is given is still the latest.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/replication/durable_states.h"
#include "testing/replication.h"

namespace quorl {
namespace {

using testing::page_map;
using testing::stamp_of;

constexpr std::string_view kCartActor = "m:Cart";
constexpr std::string_view kCartKey = "c1";

// The stamp expected of a record made in these tests: its node is the default NodeId, so only
// round and version vary.
Stamp local_stamp(uint64_t round, uint64_t version) { return Stamp{Epoch{round, NodeId{}}, version}; }

TEST(DurableStates, OneSavePicksUpTheLatestRecord) {
  DurableStates states;
  EXPECT_EQ(states.take_save(kCartActor, kCartKey), std::nullopt);
  EXPECT_FALSE(states.mark_dirty(kCartActor, kCartKey));

  EXPECT_EQ(states.record(kCartActor, kCartKey, page_map({{".", "1"}}), true, false), local_stamp(1, 1));
  // The answer is true only when the mark is new, so a run of records asks for one save; records
  // that follow before take_save() find the key marked already.
  EXPECT_TRUE(states.mark_dirty(kCartActor, kCartKey));
  (void)states.record(kCartActor, kCartKey, page_map({{".", "2"}}), true, false);
  EXPECT_FALSE(states.mark_dirty(kCartActor, kCartKey));
  (void)states.record(kCartActor, kCartKey, page_map({{".", "3"}}), true, false);
  EXPECT_FALSE(states.mark_dirty(kCartActor, kCartKey));

  // The save is built when it is taken, not when the key is marked: the mark was set at version 1,
  // yet version 3 goes out with its pages.
  EXPECT_EQ(states.take_save(kCartActor, kCartKey),
            StoreOperation::save_state(page_map({{".", "3"}}), local_stamp(1, 3)));
  EXPECT_EQ(states.take_save(kCartActor, kCartKey), std::nullopt);
  // A failed save marks the key again.
  EXPECT_TRUE(states.mark_dirty(kCartActor, kCartKey));
  EXPECT_TRUE(states.take_save(kCartActor, kCartKey));
}

TEST(DurableStates, EveryDirtyKeyIsSavedOnceAtTheEnd) {
  DurableStates states;
  (void)states.record(kCartActor, "clean", page_map({{".", "c"}}), true, false);
  (void)states.record(kCartActor, "written", page_map({{".", "1"}}), true, false);
  (void)states.record(kCartActor, "written", page_map({{".", "2"}}), true, false);
  EXPECT_TRUE(states.mark_dirty(kCartActor, "written"));
  const Stamp deleted = states.record(kCartActor, "deleted", {}, false, true);
  EXPECT_TRUE(states.mark_dirty(kCartActor, "deleted"));

  // The vectors are compared in order: "deleted" comes before "written" although it was marked
  // later. "clean" was recorded but not marked, so it is absent.
  EXPECT_EQ(states.take_every_save(),
            (std::vector<PendingSave>{
                {std::string(kCartActor), "deleted", StoreOperation::save_deletion(deleted)},
                {std::string(kCartActor), "written",
                 StoreOperation::save_state(page_map({{".", "2"}}), local_stamp(1, 2))}}));
  EXPECT_TRUE(states.take_every_save().empty());
  // Both ways of taking saves share the same marks, so a key taken above is not handed out again
  // here.
  EXPECT_EQ(states.take_save(kCartActor, "written"), std::nullopt);
}

TEST(DurableStates, DeletionIsForgottenOnlyWhileItIsTheLatestRecord) {
  DurableStates states;
  const Stamp deletion = states.record(kCartActor, kCartKey, {}, false, true);
  EXPECT_TRUE(states.mark_dirty(kCartActor, kCartKey));
  EXPECT_EQ(states.take_save(kCartActor, kCartKey), StoreOperation::save_deletion(deletion));
  EXPECT_EQ(states.list(), (std::vector<KeyListing>{{std::string(kCartActor), std::string(kCartKey), true}}));

  // Written again while the store drops the deletion: the entry stays.
  (void)states.record(kCartActor, kCartKey, page_map({{".", "again"}}), true, false);
  // The write gave the key a newer stamp, so the old deletion's stamp no longer matches. Dropping
  // the entry here would lose the new pages.
  states.forget_deletion(kCartActor, kCartKey, deletion);
  EXPECT_TRUE(states.contains(kCartActor, kCartKey));

  const Stamp second = states.record(kCartActor, kCartKey, {}, false, true);
  // Same round and version but another node: the whole stamp has to match, not just its numbers.
  states.forget_deletion(kCartActor, kCartKey,
                         stamp_of(second.epoch.round, testing::test_node(1), second.version));
  EXPECT_TRUE(states.contains(kCartActor, kCartKey));
  states.forget_deletion(kCartActor, kCartKey, second);
  EXPECT_FALSE(states.contains(kCartActor, kCartKey));
}

TEST(DurableStates, LoadedStateSetsTheRoundOfLaterSaves) {
  DurableStates states;
  const auto started = states.get_or_load(
      kCartActor, kCartKey, LoadedState::state(page_map({{".", "s"}}), stamp_of(7, testing::test_node(2), 4)),
      std::nullopt);
  EXPECT_EQ(started, (StartedState{page_map({{".", "s"}}), false}));
  // A loaded stamp of round 7 puts later records in round 8 with versions starting again at 1, so
  // they sort after the stored one whatever its version, here 4.
  EXPECT_EQ(states.record(kCartActor, kCartKey, page_map({{".", "t"}}), true, false), local_stamp(8, 1));

  // The cache answers from its own entry from now on.
  EXPECT_EQ(states.get_or_load(kCartActor, kCartKey, LoadedState::nothing(), page_map({{".", "i"}})),
            (StartedState{page_map({{".", "t"}}), false}));

  // The round of a stored state at the limit stays there.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  (void)states.get_or_load(kCartActor, "top", LoadedState::deleted(stamp_of(max, {}, 1)), page_map({}));
  // Adding 1 to the highest round would wrap to 0 and sort before what is stored.
  EXPECT_EQ(states.record(kCartActor, "top", {}, true, false).epoch.round, max);
}

TEST(DurableStates, GetOrLoadCreatesOnlyWithAnInitialState) {
  struct Case {
    const char* name;
    LoadedState loaded;
    std::optional<PageMap> initial;
    // The expected result: nullopt when no state starts, otherwise the pages and a flag that is
    // true when they came from the initial ones.
    std::optional<StartedState> started;
  };
  const PageMap initial = page_map({{".", "init"}});
  const std::vector<Case> cases = {
      {"nothing stored, no initial", LoadedState::nothing(), std::nullopt, std::nullopt},
      {"nothing stored", LoadedState::nothing(), initial, StartedState{initial, true}},
      {"deleted, no initial", LoadedState::deleted(stamp_of(2, {}, 1)), std::nullopt, std::nullopt},
      {"deleted", LoadedState::deleted(stamp_of(2, {}, 1)), initial, StartedState{initial, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DurableStates states;
    EXPECT_EQ(states.get_or_load(kCartActor, kCartKey, c.loaded, c.initial), c.started);
    // A call that starts nothing must leave no entry behind.
    EXPECT_EQ(states.contains(kCartActor, kCartKey), c.started.has_value());
  }

  DurableStates states;
  (void)states.record(kCartActor, kCartKey, {}, false, true);
  // A cached deletion acts like a stored one: without initial pages nothing starts, though the
  // entry stays. With them the key starts anew, and its listing stops showing it as deleted.
  EXPECT_EQ(states.get_or_load(kCartActor, kCartKey, LoadedState::nothing(), std::nullopt), std::nullopt);
  EXPECT_TRUE(states.contains(kCartActor, kCartKey));
  EXPECT_EQ(states.get_or_load(kCartActor, kCartKey, LoadedState::nothing(), initial),
            (StartedState{initial, true}));
  EXPECT_EQ(states.list(), (std::vector<KeyListing>{{std::string(kCartActor), std::string(kCartKey), false}}));
  states.remove(kCartActor, kCartKey);
  EXPECT_TRUE(states.list().empty());
}

}  // namespace
}  // namespace quorl
