// Handoffs between the replication and handoff services of several nodes in
// memory, each keeping a placement view of the members the test gives it:
// a node that joins pulls the keys it now replicates, and a node that
// leaves hands every key away.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "node/handoff/handoff_service.h"
#include "testing/service_cluster.h"

namespace quorl {
namespace {

using testing::Millis;
using testing::page_map;
using testing::ServiceCluster;
using S = MemberStatus;

const std::string kAccountActor = "m:Account";

TypeSettings account_type() {
  TypeSettings settings;
  settings.name = kAccountActor;
  settings.replicas = 2;
  return settings;
}

std::vector<std::string> key_names(int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back("key-" + std::to_string(i));
  return keys;
}

std::set<std::string> held(ServiceCluster& cluster, size_t node) {
  const auto keys = cluster.replication(node).replica().keys_of(kAccountActor);
  return {keys.begin(), keys.end()};
}

// The keys whose candidates, as node `viewer` places them, include `node`.
std::set<std::string> replicated_by(ServiceCluster& cluster, size_t viewer, size_t node,
                                    const std::vector<std::string>& keys) {
  std::set<std::string> out;
  for (const std::string& key : keys) {
    const auto candidates = cluster.candidates_of(viewer, {kAccountActor, key});
    if (std::find(candidates.begin(), candidates.end(), cluster.node(node).id) != candidates.end()) {
      out.insert(key);
    }
  }
  return out;
}

// Writes every key once from its owner, as node 0 places it.
void write_all(ServiceCluster& cluster, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    const ActorKey id{kAccountActor, key};
    const size_t owner = cluster.index_of(cluster.candidates_of(0, id).front());
    const uint64_t token = cluster.activated(owner, id, page_map({{".", "0"}}));
    ASSERT_NE(token, 0u) << key;
    ASSERT_TRUE(cluster.wait(cluster.write(owner, id, page_map({{".", key}}), token, false))->ok()) << key;
  }
}

// All three nodes members, hosting the type, holding `keys`.
void three_members_holding(ServiceCluster& cluster, const std::vector<std::string>& keys) {
  for (size_t i = 0; i < 3; ++i) {
    cluster.set_members(i, {{0, S::alive}, {1, S::alive}, {2, S::alive}});
    cluster.host(i, account_type());
  }
  write_all(cluster, keys);
  cluster.run_for(Millis(100));
}

bool has_event(const ServiceCluster::Node& node, const std::string& wanted) {
  const auto events = testing::handoff_events(node.events);
  return std::find(events.begin(), events.end(), wanted) != events.end();
}

TEST(HandoffCluster, AJoiningNodePullsExactlyTheKeysItNowReplicates) {
  ServiceCluster cluster(3);
  const auto keys = key_names(200);
  for (size_t i = 0; i < 2; ++i) {
    cluster.set_members(i, {{0, S::alive}, {1, S::alive}});
    cluster.host(i, account_type());
  }
  write_all(cluster, keys);
  cluster.run_for(Millis(100));
  ASSERT_EQ(held(cluster, 0).size(), keys.size());

  // Sources answer at different times: the keys the joining node took from
  // the first stay with it while it waits for the others.
  cluster.faults.max_latency = Millis(300);
  cluster.host(2, account_type());
  for (size_t i = 0; i < 3; ++i) cluster.set_members(i, {{0, S::alive}, {1, S::alive}, {2, S::alive}});
  size_t arrived = 0;
  for (int step = 0; step < 100; ++step) {
    cluster.run_for(Millis(50));
    const size_t now_held = held(cluster, 2).size();
    EXPECT_GE(now_held, arrived);
    arrived = std::max(arrived, now_held);
  }

  const auto joined = replicated_by(cluster, 0, 2, keys);
  EXPECT_GT(joined.size(), 50u);
  EXPECT_LT(joined.size(), keys.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(held(cluster, i), replicated_by(cluster, 0, i, keys)) << "node " << i;
    EXPECT_TRUE(cluster.handoff(i).transfers().empty());
    EXPECT_FALSE(cluster.handoff(i).any_pending());
  }
  for (const std::string& key : joined) {
    EXPECT_EQ(testing::held_pages(cluster.replication(2).replica(), kAccountActor, key), page_map({{".", key}}));
  }
  EXPECT_TRUE(has_event(cluster.node(2), "started in m:Account"));
  EXPECT_TRUE(has_event(cluster.node(2), "ended in m:Account"));
  EXPECT_TRUE(has_event(cluster.node(0), "ended out m:Account"));
}

TEST(HandoffCluster, ALeavingNodeHandsEveryKeyAway) {
  ServiceCluster cluster(3);
  const auto keys = key_names(200);
  three_members_holding(cluster, keys);
  ASSERT_FALSE(held(cluster, 2).empty());

  for (size_t i = 0; i < 3; ++i) cluster.set_members(i, {{0, S::alive}, {1, S::alive}, {2, S::left}});
  cluster.run_for(Millis(5000));
  EXPECT_TRUE(held(cluster, 2).empty());
  EXPECT_FALSE(cluster.handoff(2).any_pending());
  const std::set<std::string> all(keys.begin(), keys.end());
  EXPECT_EQ(held(cluster, 0), all);
  EXPECT_EQ(held(cluster, 1), all);
}

TEST(HandoffCluster, ATargetCutOffLeavesItsKeysPending) {
  ServiceCluster cluster(3);
  const auto keys = key_names(100);
  three_members_holding(cluster, keys);
  cluster.cut(1, 2);
  for (size_t i = 0; i < 3; ++i) cluster.set_members(i, {{0, S::alive}, {1, S::alive}, {2, S::left}});
  cluster.run_for(Millis(5000));

  // Node 2's keys that node 1 lacked wait for it; the others are gone.
  std::vector<ActorKey> expected;
  const auto stuck = held(cluster, 2);
  for (const std::string& key : stuck) expected.push_back({kAccountActor, key});
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(cluster.handoff(2).status(), expected);
  EXPECT_TRUE(cluster.handoff(2).any_pending());

  cluster.heal();
  cluster.run_for(Millis(15000));
  EXPECT_TRUE(held(cluster, 2).empty());
  EXPECT_FALSE(cluster.handoff(2).any_pending());
}

}  // namespace
}  // namespace quorl
