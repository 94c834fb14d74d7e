/*
 * Deletes a key in simulated clusters of three nodes and follows its tombstones until they are
 * dropped. At one periodic check a node sends Bury requests to the other candidates, and at a
 * later check it drops its tombstone if their answers allow it, in the store as well for a durable
 * type. The tests move the cluster's clock to just before or just after these checks, so the times
 * they run for depend on the interval and on the few milliseconds that delete_key takes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/replication/replication_service.h"
#include "testing/service_cluster.h"

namespace quorl {
namespace {

using testing::Millis;
using testing::page_map;
using testing::ServiceCluster;

const ActorKey kBuriedKey{"m:Account", "k"};

// Counts from the start of the cluster, so an unchanged number later on means that nothing more
// was asked.
size_t bury_requests(const ServiceCluster& cluster, size_t node) {
  size_t count = 0;
  for (const auto& [target, message] : cluster.sent_by(node)) {
    const auto* request = std::get_if<ReplicaRequest>(&message);
    // The null test comes first because a message that is not a ReplicaRequest gives no pointer to
    // look through.
    count += request != nullptr && std::holds_alternative<Bury>(*request);
  }
  return count;
}

std::vector<KeyListing> tombstone() { return {{kBuriedKey.actor, kBuriedKey.key, true}}; }

// Activates, writes and deletes the key from node 0.
void delete_key(ServiceCluster& cluster) {
  // The write and the removal must carry the token of this activation.
  const uint64_t token = cluster.activated(0, kBuriedKey, page_map({{".", "v0"}}));
  ASSERT_TRUE(cluster.wait(cluster.write(0, kBuriedKey, page_map({{".", "v1"}}), token))->ok());
  ASSERT_TRUE(cluster.wait(cluster.remove(0, kBuriedKey, token, false))->ok());
  // Lets messages still under way arrive, as the tests expect the tombstone on the three nodes
  // from here on.
  cluster.run_for(Millis(10));
}

TEST(Burial, EveryCandidateDropsTheTombstoneOnceAllOfThemHoldIt) {
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable);
    ServiceCluster cluster(3);
    TypeSettings settings;
    settings.name = kBuriedKey.actor;
    settings.durable = durable ? DurableMode::every_write() : DurableMode::none();
    cluster.types[kBuriedKey.actor] = settings;
    delete_key(cluster);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(cluster.replication(i).replica().list(), tombstone());
    if (durable) {
      ASSERT_TRUE(cluster.node(0).store.records.contains(kBuriedKey));
      EXPECT_EQ(cluster.node(0).store.records.at(kBuriedKey).kind, LoadedState::Kind::Deleted);
    }

    // With the 10 ms of delete_key this stops at about 29.9 s, just short of the first check at 30
    // s.
    cluster.run_for(Millis(29900));
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(bury_requests(cluster, i), 0u);
      EXPECT_EQ(cluster.replication(i).replica().list(), tombstone());
    }
    // The first check asks the others; the next one finds every answer in.
    cluster.run_for(Millis(200));
    for (size_t i = 0; i < 3; ++i) {
      // One request to each of the two other candidates. The tombstone stays for now, since the
      // answers are only looked at by the next check.
      EXPECT_EQ(bury_requests(cluster, i), 2u) << "node " << i;
      EXPECT_EQ(cluster.replication(i).replica().list(), tombstone());
    }
    // Passes the second check, at 60 s: it finds the answers in and drops the tombstone without
    // asking again. Only a durable type has a row to drop from the store.
    cluster.run_for(Millis(30000));
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(bury_requests(cluster, i), 2u) << "node " << i;
      EXPECT_TRUE(cluster.replication(i).replica().list().empty()) << "node " << i;
      EXPECT_EQ(cluster.node(i).store.count(StoreOp::Kind::kDrop), durable ? 1u : 0u);
    }
    EXPECT_TRUE(cluster.node(0).store.records.empty());
    // The next check finds nothing left to bury and asks no more.
    cluster.run_for(Millis(31000));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(bury_requests(cluster, i), 2u);
    EXPECT_TRUE(cluster.write_failures(0).empty());
  }
}

TEST(Burial, AFailedStoreDropIsReportedAndTriedAgainAtTheNextCheck) {
  ServiceCluster cluster(3);
  TypeSettings settings;
  settings.name = kBuriedKey.actor;
  settings.durable = DurableMode::every_write();
  cluster.types[kBuriedKey.actor] = settings;
  delete_key(cluster);
  // Set after the deletion was saved, so that what fails is the drop and not the save of the
  // tombstone.
  cluster.node(1).store.failure = "disk full";
  cluster.run_for(Millis(60100));
  // The tombstone outlives the failed drop, which is what lets the next check try again.
  EXPECT_EQ(cluster.replication(1).replica().list(), tombstone());
  ASSERT_EQ(cluster.write_failures(1).size(), 1u);
  EXPECT_EQ(cluster.write_failures(1)[0].message,
            "m:Account/k: the store did not forget the deletion: disk full");

  cluster.node(1).store.failure.reset();
  cluster.run_for(Millis(30000));
  EXPECT_TRUE(cluster.replication(1).replica().list().empty());
  // The failed drop counts as a call too: one at 60 s and one at 90 s.
  EXPECT_EQ(cluster.node(1).store.count(StoreOp::Kind::kDrop), 2u);
}

TEST(Burial, AnAnswerFromAReplicaStillReceivingTheKeyDoesNotCount) {
  ServiceCluster cluster(3);
  bool receiving = true;
  // Reads the flag by reference, so the test can end the receiving in the middle of the run.
  cluster.receiving = [&](size_t node, const ActorKey&) { return receiving && node == 2; };
  delete_key(cluster);
  // Long enough for two checks, which would have buried the key had the answers of node 2 counted.
  cluster.run_for(Millis(61000));
  EXPECT_EQ(cluster.replication(0).replica().list(), tombstone());
  EXPECT_EQ(cluster.replication(1).replica().list(), tombstone());

  receiving = false;
  // Two more checks: one to get an answer that counts, one to act on it.
  cluster.run_for(Millis(60000));
  EXPECT_TRUE(cluster.replication(0).replica().list().empty());
  EXPECT_TRUE(cluster.replication(1).replica().list().empty());
}

TEST(Burial, ANodeThatNoLongerReplicatesTheKeyKeepsItsTombstoneAndAsksNobody) {
  ServiceCluster cluster(3);
  delete_key(cluster);
  // Narrowed after the deletion, so node 2 holds a tombstone of a key it is no longer a candidate
  // for. Nodes 0 and 1 then need only each other's answer.
  cluster.candidates = [&](const ActorKey&) {
    return std::vector<NodeId>{cluster.node(0).id, cluster.node(1).id};
  };
  cluster.run_for(Millis(61000));
  EXPECT_TRUE(cluster.replication(0).replica().list().empty());
  EXPECT_TRUE(cluster.replication(1).replica().list().empty());
  EXPECT_EQ(cluster.replication(2).replica().list(), tombstone());
  EXPECT_EQ(bury_requests(cluster, 2), 0u);
}

TEST(Burial, TheIntervalIsAtLeastOneSecond) {
  // An interval of zero is raised to one second, so the checks cannot follow each other without a
  // pause.
  ServiceCluster cluster(3, {.burial_interval = Duration{}});
  EXPECT_EQ(cluster.replication(0).burial_interval(), (Duration{1, 0}));
  delete_key(cluster);
  cluster.run_for(Millis(980));
  EXPECT_EQ(bury_requests(cluster, 0), 0u);
  // From about 990 ms to about 2090 ms, which takes in the check at 1 s that asks and the one at 2
  // s that drops.
  cluster.run_for(Millis(1100));
  EXPECT_TRUE(cluster.replication(0).replica().list().empty());
}

}  // namespace
}  // namespace quorl
