#include <gtest/gtest.h>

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
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].state, saved_state("v1"));
  EXPECT_EQ(cluster.now() - kept[0].at, Millis(100));
  EXPECT_GT(kept[0].at, start);

  cluster.node(0).store.failure = "disk full";
  EXPECT_EQ(failure_text(cluster.wait(cluster.write(0, kSavedKey, saved_state("v2"), token))),
            "m:Account/k: the replicas confirmed the write and the store did not keep it: disk full");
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
  EXPECT_FALSE(cluster.write_failures(0)[0].write);
  EXPECT_EQ(cluster.replication(0).counters()->writes_failed.load(), 0u);
}

TEST(DurableSaves, AnActivationResumesTheStateOnlyTheStoreHolds) {
  ServiceCluster cluster = durable_cluster(DurableMode::every_write());
  NodeId writer = testing::test_node(9);
  writer.address.reset();
  cluster.node(0).store.records[kSavedKey] = LoadedState::state(saved_state("stored"), Stamp{Epoch{3, writer}, 2});
  const auto answer = cluster.wait(cluster.activate(0, kSavedKey, saved_state("initial")));
  ASSERT_TRUE(answer && std::holds_alternative<activation::Activated>(*answer));
  EXPECT_EQ(std::get<activation::Activated>(*answer).state, saved_state("stored"));
  EXPECT_FALSE(std::get<activation::Activated>(*answer).created);
}

TEST(DurableSaves, WritesWithinTheDelayMakeOneSaveAndTheEndingWriteSavesAtOnce) {
  ServiceCluster cluster = durable_cluster(DurableMode::after(Duration{2, 0}));
  const uint64_t token = cluster.activated(0, kSavedKey, saved_state("v0"));
  std::optional<SteadyInstant> first;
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
  EXPECT_EQ(kept[0].at - *first, std::chrono::seconds(2));

  ASSERT_TRUE(cluster.wait(cluster.write(0, kSavedKey, saved_state("v4"), token))->ok());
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
    cluster.run_until(first + Millis(2050));
    ASSERT_EQ(saves(cluster.node(0)).size(), 1u);
    // The failure reaches the node 100 ms after the save started; then the
    // save is due again one delay later, or with the newer write.
    SteadyInstant due = first + Millis(4100);
    if (newer_write) {
      ASSERT_TRUE(cluster.wait(cluster.write(0, kSavedKey, saved_state("v2"), token))->ok());
      due = cluster.now() + Millis(2000);
    }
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
    EXPECT_EQ(cluster.replication(0).counters()->writes_failed.load(), 0u);
  }
}

}  // namespace
}  // namespace quorl
