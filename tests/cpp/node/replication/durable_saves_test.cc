/*
 * Runs durable types on simulated clusters of three nodes, each node with a store in memory that
 * can be slowed, made to fail or filled by hand. A test activates the key, writes with the token
 * it got, and then compares the store's calls, the answers, the counters and the reported
 * failures. With a save for every write the answer waits for the store; with a delay the answer
 * comes first and the save follows on the cluster's clock. The last tests give a node a store
 * whose row disagrees with the replicas and check which state wins and what is warned.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "node/replication/replication_service.h"
#include "testing/replicated_nodes.h"
#include "testing/service_cluster.h"

namespace quorl {
namespace {

using testing::Millis;
using testing::page_map;
using testing::ServiceCluster;
using testing::StoreCall;
using testing::failure_text;

const ActorKey kSavedKey{"m:Account", "k"};
// One below the largest value, so that a round following it still fits and does not wrap to 0.
constexpr uint64_t kLastRound = std::numeric_limits<uint64_t>::max() - 1;
// Given to a store as its failure; the answer to the activation must quote it after its own words.
const std::string kNoStore =
    "this system has no store, which a durable type needs: pass store= to its ActorSystem";

PageMap saved_state(const std::string& value) { return page_map({{".", value}}); }

ServiceCluster durable_cluster(DurableMode durable) {
  ServiceCluster cluster(3);
  TypeSettings settings;
  settings.name = kSavedKey.actor;
  settings.durable = durable;
  cluster.types[kSavedKey.actor] = settings;
  return cluster;
}

// Keeps the saves alone, in call order, leaving out the other kinds of call. The result is a copy,
// so it has to be fetched again after more writes.
std::vector<StoreCall> saves(const ServiceCluster::Node& node) {
  std::vector<StoreCall> out;
  for (const StoreCall& call : node.store.calls) {
    if (call.kind == StoreOp::Kind::kSave) out.push_back(call);
  }
  return out;
}

TEST(DurableSaves, AWriteIsAnsweredOnlyOnceTheStoreKeptIt) {
  ServiceCluster cluster = durable_cluster(DurableMode::every_write());
  cluster.node(0).store.delay = Millis(100);
  const uint64_t token = cluster.activated(0, kSavedKey, saved_state("v0"));
  ASSERT_NE(token, 0u);

  const SteadyInstant start = cluster.now();
  const auto answer = cluster.wait(cluster.write(0, kSavedKey, saved_state("v1"), token));
  ASSERT_TRUE(answer && answer->ok());
  const auto kept = saves(cluster.node(0));
  // The state that opened the activation made no save of its own; the only one is that of v1.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].state, saved_state("v1"));
  // A call is stamped when it starts, so the answer came at the moment the 100 ms save was done.
  // That the save starts later than the write was sent leaves room for the replicas to confirm
  // first.
  EXPECT_EQ(cluster.now() - kept[0].at, Millis(100));
  EXPECT_GT(kept[0].at, start);

  cluster.node(0).store.failure = "disk full";
  EXPECT_EQ(failure_text(cluster.wait(cluster.write(0, kSavedKey, saved_state("v2"), token))),
            "m:Account/k: the replicas confirmed the write and the store did not keep it: disk full");
  // v1 was confirmed and v2 failed. Although the replicas took v2, a write that the store did not
  // keep counts as failed and not as confirmed, and the activation counts as neither.
  EXPECT_EQ(cluster.replication(0).counters()->writes_failed.load(), 1u);
  EXPECT_EQ(cluster.replication(0).counters()->writes_confirmed.load(), 1u);
  ASSERT_EQ(cluster.write_failures(0).size(), 1u);
  EXPECT_EQ(cluster.write_failures(0)[0].message,
            "m:Account/k: the replicas confirmed the write and the store did not keep it: disk full");
}

TEST(DurableSaves, AnActivationFailsWhenTheStoreCannotBeRead) {
  ServiceCluster cluster = durable_cluster(DurableMode::every_write());
  cluster.node(0).store.failure = kNoStore;
  const auto answer = cluster.wait(cluster.activate(0, kSavedKey, saved_state("v0")));
  ASSERT_TRUE(answer && std::holds_alternative<WriteFailure>(*answer));
  EXPECT_EQ(std::get<WriteFailure>(*answer),
            (WriteFailure{WriteFailure::Kind::Unavailable,
                          "m:Account/k: the store could not be read: " + kNoStore}));
  ASSERT_EQ(cluster.write_failures(0).size(), 1u);
  // The failure is reported but belongs to no write, so the counter of failed writes stays at
  // zero.
  EXPECT_FALSE(cluster.write_failures(0)[0].write);
  EXPECT_EQ(cluster.replication(0).counters()->writes_failed.load(), 0u);
}

TEST(DurableSaves, AnActivationResumesTheStateOnlyTheStoreHolds) {
  ServiceCluster cluster = durable_cluster(DurableMode::every_write());
  NodeId writer = testing::test_node(9);
  writer.address.reset();
  // Only this store has a row; nothing was written to the replicas, so the state can come from
  // nowhere else.
  cluster.node(0).store.records[kSavedKey] = LoadedState::state(saved_state("stored"), Stamp{Epoch{3, writer}, 2});
  const auto answer = cluster.wait(cluster.activate(0, kSavedKey, saved_state("initial")));
  ASSERT_TRUE(answer && std::holds_alternative<activation::Activated>(*answer));
  EXPECT_EQ(std::get<activation::Activated>(*answer).state, saved_state("stored"));
  // The state passed to activate is used only when there is nothing to resume, and then the key
  // would count as created.
  EXPECT_FALSE(std::get<activation::Activated>(*answer).created);
}

TEST(DurableSaves, WritesWithinTheDelayMakeOneSaveAndTheEndingWriteSavesAtOnce) {
  ServiceCluster cluster = durable_cluster(DurableMode::after(Duration{2, 0}));
  const uint64_t token = cluster.activated(0, kSavedKey, saved_state("v0"));
  std::optional<SteadyInstant> first;
  // The writes come about 500 ms apart and the loop ends about 1.5 s after the first, still inside
  // the delay of 2 s.
  for (const char* value : {"v1", "v2", "v3"}) {
    ASSERT_TRUE(cluster.wait(cluster.write(0, kSavedKey, saved_state(value), token))->ok());
    if (!first) first = cluster.now();
    cluster.run_for(Millis(500));
  }
  EXPECT_TRUE(saves(cluster.node(0)).empty());
  cluster.run_for(Millis(1000));
  auto kept = saves(cluster.node(0));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].state, saved_state("v3"));
  // The delay runs from the first unsaved write, and later writes do not push it back: v2 and v3
  // only replace the state that is saved when it ends.
  EXPECT_EQ(kept[0].at - *first, std::chrono::seconds(2));

  ASSERT_TRUE(cluster.wait(cluster.write(0, kSavedKey, saved_state("v4"), token))->ok());
  // The last argument marks the write that ends the activation. It saves at once and takes the
  // place of the save that v4 had waiting, so five seconds later there is still only one more
  // save, with v5.
  ASSERT_TRUE(cluster.wait(cluster.write(0, kSavedKey, saved_state("v5"), token, false))->ok());
  cluster.run_for(Millis(5000));
  kept = saves(cluster.node(0));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].state, saved_state("v5"));
}

TEST(DurableSaves, AFailedDelayedSaveIsTriedAgainUnlessANewerWriteWaits) {
  for (const bool newer_write : {false, true}) {
    SCOPED_TRACE(newer_write);
    ServiceCluster cluster = durable_cluster(DurableMode::after(Duration{2, 0}));
    testing::MemoryStore& store = cluster.node(0).store;
    store.delay = Millis(100);
    const uint64_t token = cluster.activated(0, kSavedKey, saved_state("v0"));
    ASSERT_TRUE(cluster.wait(cluster.write(0, kSavedKey, saved_state("v1"), token))->ok());
    const SteadyInstant first = cluster.now();
    store.failure = "disk full";
    // The save started at 2000 ms and takes 100 ms, so at 2050 ms it is still running and its
    // failure is not yet known.
    cluster.run_until(first + Millis(2050));
    ASSERT_EQ(saves(cluster.node(0)).size(), 1u);
    // The failure reaches the node 100 ms after the save started; then the
    // save is due again one delay later, or with the newer write.
    SteadyInstant due = first + Millis(4100);
    if (newer_write) {
      // This write is confirmed while the failing save is under way. Its own delay then decides
      // when to save next, and the retry of v1 is not made.
      ASSERT_TRUE(cluster.wait(cluster.write(0, kSavedKey, saved_state("v2"), token))->ok());
      due = cluster.now() + Millis(2000);
    }
    // Past 2100 ms, when the failure arrives, and before either due time, so the store works again
    // for the second save.
    cluster.run_until(first + Millis(2200));
    store.failure.reset();
    ASSERT_EQ(cluster.write_failures(0).size(), 1u);
    EXPECT_EQ(cluster.write_failures(0)[0].message,
              "m:Account/k: the store did not keep a confirmed write: disk full");

    cluster.run_for(Millis(5000));
    const auto kept = saves(cluster.node(0));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].state, saved_state(newer_write ? "v2" : "v1"));
    EXPECT_EQ(kept[1].at, due);
    // The write was answered as confirmed long before its save failed, so the failure is reported
    // without counting a failed write.
    EXPECT_EQ(cluster.replication(0).counters()->writes_failed.load(), 0u);
  }
}

// The whole cluster restarted, and the key's owner, finding nothing on its
// replicas nor in its own store, created it again; a member's own store
// kept a row of the earlier run, under a round that the new owner's
// counting from 1 again would not pass. The writes confirmed since win over
// that row when the owner dies and that member takes the key.
TEST(DurableSaves, WritesConfirmedAfterAFreshStartWinOverAnOlderRowOfAnotherStore) {
  ServiceCluster cluster = durable_cluster(DurableMode::every_write());
  NodeId earlier = testing::test_node(9);
  earlier.address.reset();
  // The largest value for each byte, so that comparing the writers of two epochs of the same round
  // would favour the earlier run. A round of 1 for the new owner would then not be enough.
  earlier.incarnation.fill(0xff);
  // Stands for 37 writes of the earlier run, far more than the new owner makes, so counting writes
  // alone would pick the wrong state.
  cluster.node(1).store.records[kSavedKey] = LoadedState::state(saved_state("before"), Stamp{Epoch{1, earlier}, 37});
  const uint64_t token = cluster.activated(0, kSavedKey, saved_state("v0"));
  ASSERT_TRUE(cluster.wait(cluster.write(0, kSavedKey, saved_state("after"), token))->ok());
  // With node 0 gone, node 1 has to choose between its own store's row and what the replicas still
  // hold.
  cluster.set_down(0, true);
  const auto answer = cluster.wait(cluster.activate(1, kSavedKey, saved_state("v0")));
  ASSERT_TRUE(answer && std::holds_alternative<activation::Activated>(*answer));
  EXPECT_EQ(std::get<activation::Activated>(*answer).state, saved_state("after"));
}

// A member whose store is not the one the key's owners saved to says so,
// once for the type, as it starts the key: when its store lacks writes of a
// type that saves every write, more than the write that opens an activation
// and one whose owner died before its save answered; and when its store and
// the replicas hold states of two lines of writes that started apart.
TEST(DurableSaves, AMemberWarnsOnceWhenItsStoreIsNotTheOneTheKeysOwnersSavedTo) {
  NodeId earlier = testing::test_node(9);
  earlier.address.reset();
  struct Case {
    const char* name;
    DurableMode durable;
    int writes;  // of the body, after the activation's own
    bool ended;  // else the owner died with the key active
    // Node 1's own row; node 0's rows when absent.
    std::optional<std::optional<LoadedState>> row;
    std::string warning;  // empty: none
  };
  // A typed empty value, not std::nullopt: in the table it fills the outer optional with an empty
  // inner one, which leaves node 1's store empty. A plain std::nullopt empties the outer one and
  // means node 0's rows.
  const std::optional<LoadedState> none;
  const LoadedState older = LoadedState::state(saved_state("old"), Stamp{Epoch{1, earlier}, 1});
  const LoadedState longer = LoadedState::state(saved_state("old"), Stamp{Epoch{1, earlier}, 37});
  const LoadedState later = LoadedState::state(saved_state("new"), Stamp{Epoch{kLastRound, earlier}, 1});
  // The writes in the messages include the one that opens the activation and, for an ended key,
  // the one that ends it. One write and an end make 3, so a row at 1 is 2 behind. An owner that
  // died after 1 write leaves 2, which the opening write and one unanswered save can explain, so
  // nothing is said; after 2 writes it leaves 3, and the member warns.
  const Case cases[] = {
      {"an empty store of its own, the key ended", DurableMode::every_write(), 1, true, none,
       "the store has no state of the key, though its replicas hold it after 3 writes that the key's owners "
       "saved: they saved them to another store"},
      {"an older row in a store of its own, the key ended", DurableMode::every_write(), 1, true, older,
       "the store's state of the key is 2 writes behind the one its replicas hold, writes that the key's owners "
       "saved: they saved them to another store"},
      {"an empty store of its own, the owner dead after 2 writes", DurableMode::every_write(), 2, false, none,
       "the store has no state of the key, though its replicas hold it after 3 writes"},
      {"the store the owners saved to, the key ended", DurableMode::every_write(), 1, true, std::nullopt, ""},
      {"the store the owners saved to, the owner dead", DurableMode::every_write(), 3, false, std::nullopt, ""},
      {"an empty store of its own, the owner dead after 1 write", DurableMode::every_write(), 1, false, none, ""},
      {"a type that saves later", DurableMode::after(Duration{1, 0}), 3, true, none, ""},
      {"a longer line in the store", DurableMode::every_write(), 1, false, longer,
       "the store and the key's replicas hold states of two lines of writes: the later one, the replicas' (2 "
       "writes), started afresh while the other, the store's (37 writes), existed, so whoever started it did not "
       "read the store that held the other; the key goes on from the later one"},
      {"a later line in the store", DurableMode::every_write(), 1, false, later,
       "the store and the key's replicas hold states of two lines of writes: the later one, the store's (1 "
       "write), started afresh while the other, the replicas' (2 writes), existed"},
  };
  // The advice that each of the warnings ends with, compared apart from the part that differs by
  // case.
  const std::string one_store =
      ". A durable type needs one store that every member reaches (one database): with a store of its own on "
      "each member, a key that starts on another member, or after the whole cluster restarted, finds only what "
      "that member's store holds, and comes back empty or old (said once for each type on this member)";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ServiceCluster cluster = durable_cluster(test.durable);
    // Both keys are of the same type and meet the same mismatch, so a single warning at the end
    // shows that it is said once for the type and not for each key.
    for (const std::string key : {"k", "k2"}) {
      const ActorKey id{kSavedKey.actor, key};
      // The first key may have left node 0 down.
      cluster.set_down(0, false);
      const uint64_t token = cluster.activated(0, id, saved_state("v0"));
      for (int n = 1; n <= test.writes; ++n) {
        ASSERT_TRUE(cluster.wait(cluster.write(0, id, saved_state("v" + std::to_string(n)), token))->ok());
      }
      if (test.ended) {
        ASSERT_TRUE(cluster.wait(cluster.write(0, id, saved_state("end"), token, false))->ok());
        cluster.release(0, id, token);
        // Longer than the one-second delay of the type that saves later, so no save is still
        // waiting when node 1 takes the key.
        cluster.run_for(Millis(2000));
      } else {
        cluster.set_down(0, true);
      }
      auto& records = cluster.node(1).store.records;
      // Three ways: no row given copies what node 0 saved, as if both used one store; a given
      // state is put in as it is; an empty one leaves the store without the key.
      if (!test.row) {
        records[id] = cluster.node(0).store.records.at(id);
      } else if (*test.row) {
        records[id] = **test.row;
      }
      const auto answer = cluster.wait(cluster.activate(1, id, saved_state("v0")));
      ASSERT_TRUE(answer && std::holds_alternative<activation::Activated>(*answer));
    }
    const std::vector<std::string>& warnings = cluster.node(1).warnings;
    if (test.warning.empty()) {
      // The message is only built when the check fails, so front() is not called on an empty list.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this tests a prefix. The
    // expected text may therefore stop before the warning does, as in the last case.
    EXPECT_EQ(warnings[0].rfind("m:Account/k: " + test.warning, 0), 0u) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(one_store)) << warnings[0];
  }
}

}  // namespace
}  // namespace quorl
