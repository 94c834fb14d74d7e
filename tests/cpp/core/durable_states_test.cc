#include <gtest/gtest.h>

#include <limits>

#include "core/replication/durable_states.h"
#include "testing/replication.h"

namespace quorl {
namespace {

using testing::page_map;
using testing::stamp_of;

constexpr std::string_view kActor = "m:Cart";
constexpr std::string_view kKey = "c1";

Stamp local_stamp(uint64_t round, uint64_t version) { return Stamp{Epoch{round, NodeId{}}, version}; }

TEST(DurableStates, OneSavePicksUpTheLatestRecord) {
  DurableStates states;
  EXPECT_EQ(states.take_save(kActor, kKey), std::nullopt);
  EXPECT_FALSE(states.mark_dirty(kActor, kKey));

  EXPECT_EQ(states.record(kActor, kKey, page_map({{".", "1"}}), true, false), local_stamp(1, 1));
  EXPECT_TRUE(states.mark_dirty(kActor, kKey));
  (void)states.record(kActor, kKey, page_map({{".", "2"}}), true, false);
  EXPECT_FALSE(states.mark_dirty(kActor, kKey));
  (void)states.record(kActor, kKey, page_map({{".", "3"}}), true, false);
  EXPECT_FALSE(states.mark_dirty(kActor, kKey));

  EXPECT_EQ(states.take_save(kActor, kKey),
            StoreOperation::save_state(page_map({{".", "3"}}), local_stamp(1, 3)));
  EXPECT_EQ(states.take_save(kActor, kKey), std::nullopt);
  // A failed save marks the key again.
  EXPECT_TRUE(states.mark_dirty(kActor, kKey));
  EXPECT_TRUE(states.take_save(kActor, kKey));
}

TEST(DurableStates, EveryDirtyKeyIsSavedOnceAtTheEnd) {
  DurableStates states;
  (void)states.record(kActor, "clean", page_map({{".", "c"}}), true, false);
  (void)states.record(kActor, "written", page_map({{".", "1"}}), true, false);
  (void)states.record(kActor, "written", page_map({{".", "2"}}), true, false);
  EXPECT_TRUE(states.mark_dirty(kActor, "written"));
  const Stamp deleted = states.record(kActor, "deleted", {}, false, true);
  EXPECT_TRUE(states.mark_dirty(kActor, "deleted"));

  EXPECT_EQ(states.take_every_save(),
            (std::vector<PendingSave>{
                {std::string(kActor), "deleted", StoreOperation::save_deletion(deleted)},
                {std::string(kActor), "written",
                 StoreOperation::save_state(page_map({{".", "2"}}), local_stamp(1, 2))}}));
  EXPECT_TRUE(states.take_every_save().empty());
  EXPECT_EQ(states.take_save(kActor, "written"), std::nullopt);
}

TEST(DurableStates, DeletionIsForgottenOnlyWhileItIsTheLatestRecord) {
  DurableStates states;
  const Stamp deletion = states.record(kActor, kKey, {}, false, true);
  EXPECT_TRUE(states.mark_dirty(kActor, kKey));
  EXPECT_EQ(states.take_save(kActor, kKey), StoreOperation::save_deletion(deletion));
  EXPECT_EQ(states.list(), (std::vector<KeyListing>{{std::string(kActor), std::string(kKey), true}}));

  // Written again while the store drops the deletion: the entry stays.
  (void)states.record(kActor, kKey, page_map({{".", "again"}}), true, false);
  states.forget_deletion(kActor, kKey, deletion);
  EXPECT_TRUE(states.contains(kActor, kKey));

  const Stamp second = states.record(kActor, kKey, {}, false, true);
  states.forget_deletion(kActor, kKey,
                         stamp_of(second.epoch.round, testing::test_node(1), second.version));
  EXPECT_TRUE(states.contains(kActor, kKey));
  states.forget_deletion(kActor, kKey, second);
  EXPECT_FALSE(states.contains(kActor, kKey));
}

TEST(DurableStates, LoadedStateSetsTheRoundOfLaterSaves) {
  DurableStates states;
  const auto started = states.get_or_load(
      kActor, kKey, LoadedState::state(page_map({{".", "s"}}), stamp_of(7, testing::test_node(2), 4)),
      std::nullopt);
  EXPECT_EQ(started, (StartedState{page_map({{".", "s"}}), false}));
  EXPECT_EQ(states.record(kActor, kKey, page_map({{".", "t"}}), true, false), local_stamp(8, 1));

  // The cache answers from its own entry from now on.
  EXPECT_EQ(states.get_or_load(kActor, kKey, LoadedState::nothing(), page_map({{".", "i"}})),
            (StartedState{page_map({{".", "t"}}), false}));

  // The round of a stored state at the limit stays there.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  (void)states.get_or_load(kActor, "top", LoadedState::deleted(stamp_of(max, {}, 1)), page_map({}));
  EXPECT_EQ(states.record(kActor, "top", {}, true, false).epoch.round, max);
}

TEST(DurableStates, GetOrLoadCreatesOnlyWithAnInitialState) {
  struct Case {
    const char* name;
    LoadedState loaded;
    std::optional<PageMap> initial;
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
    EXPECT_EQ(states.get_or_load(kActor, kKey, c.loaded, c.initial), c.started);
    EXPECT_EQ(states.contains(kActor, kKey), c.started.has_value());
  }

  DurableStates states;
  (void)states.record(kActor, kKey, {}, false, true);
  EXPECT_EQ(states.get_or_load(kActor, kKey, LoadedState::nothing(), std::nullopt), std::nullopt);
  EXPECT_TRUE(states.contains(kActor, kKey));
  EXPECT_EQ(states.get_or_load(kActor, kKey, LoadedState::nothing(), initial),
            (StartedState{initial, true}));
  EXPECT_EQ(states.list(), (std::vector<KeyListing>{{std::string(kActor), std::string(kKey), false}}));
  states.remove(kActor, kKey);
  EXPECT_TRUE(states.list().empty());
}

}  // namespace
}  // namespace quorl
