// Five members and a client on a simulated network: they join, agree on
// where every key goes, see a stopped member through every stage of its
// failure, and come together again after a partition.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "testing/membership_cluster.h"

namespace quorl {
namespace {

using testing::MembershipCluster;
using testing::SeenChange;

constexpr size_t kMembers = 5;
constexpr size_t kClient = kMembers;
constexpr size_t kJoiner = kMembers + 1;  // joins later
constexpr size_t kStopped = 2;
constexpr int kKeys = 10000;
constexpr const char* kReplicated = "sim:Counter";  // three replicas
constexpr const char* kSingle = "sim:Single";       // one replica

constexpr double kHeartbeat = 1;
constexpr double kSuspectAfter = 5;
constexpr double kDeadAfter = 10;
constexpr double kRemoveAfter = 60;
constexpr double kForgetAfter = 60;
constexpr double kSyncEvery = 5;

constexpr double kSettledAt = 20;
constexpr double kJoinAt = 20;
constexpr double kStopAt = 40;
constexpr double kPartitionAt = 220;
constexpr double kHealAt = 240;
constexpr double kEndAt = 300;

std::string key(int i) { return "key-" + std::to_string(i); }

// Every key's owner as one node's placement view sees it.
std::vector<std::optional<NodeId>> owners(const MembershipCluster& cluster, size_t node,
                                          const char* actor) {
  const testing::NoInboundTransfers transfers;
  std::vector<std::optional<NodeId>> found;
  for (int i = 0; i < kKeys; ++i) {
    found.push_back(placement_owner(cluster.placement(node), actor, key(i), cluster.hosted(), transfers));
  }
  return found;
}

std::vector<SeenChange> seen_about(const MembershipCluster& cluster, size_t node, size_t about,
                                   double from) {
  std::vector<SeenChange> seen;
  for (const SeenChange& s : cluster.changes(node)) {
    if (s.at >= from && s.change.node == cluster.id(about)) seen.push_back(s);
  }
  return seen;
}

std::vector<MemberStatus> statuses(const std::vector<SeenChange>& seen) {
  std::vector<MemberStatus> out;
  for (const SeenChange& s : seen) out.push_back(s.change.status);
  return out;
}

size_t alive_rows(Membership& membership) {
  const auto rows = membership.members();
  return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](const MemberRow& row) {
    return row.status == MemberStatus::alive;
  }));
}

// The whole run, stage by stage, with what each stage leaves to check.
struct Stages {
  std::vector<std::optional<double>> joined_at;
  std::vector<size_t> alive_when_settled;
  std::vector<std::vector<std::optional<NodeId>>> owners_when_settled;  // by node
  std::vector<std::optional<NodeId>> single_before_join;
  std::vector<std::optional<NodeId>> single_after_join;
  Ring ring_before_join;
  std::vector<size_t> changes_before_join;
  std::vector<size_t> changes_after_join;
  std::vector<PlacementChange> joiner_changes;
  std::vector<std::optional<double>> gone_at;  // of the stopped member, by node
  std::vector<bool> settled_in_partition;
  std::vector<size_t> alive_at_end;
  std::vector<bool> settled_at_end;
};

class MembershipClusterRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ClusterSettings settings;
    settings.hosted = {{kReplicated, 3}, {kSingle, 1}};
    // Views smaller than the cluster, so that news has to travel through
    // other members.
    settings.sizes = OverlaySizes{.active = 2, .passive = 4, .join_walk = 3, .passive_walk = 2};
    cluster_ = new MembershipCluster(2024, settings);
    run_ = new Stages();
    MembershipCluster& cluster = *cluster_;
    Stages& run = *run_;

    const std::vector<std::string> seeds{MembershipCluster::address(0), MembershipCluster::address(1),
                                         MembershipCluster::address(2)};
    for (size_t i = 0; i < kMembers; ++i) {
      cluster.run_until(0.2 * static_cast<double>(i));
      cluster.add_member(seeds);
    }
    cluster.run_until(1.0);
    cluster.add_client(seeds);

    cluster.run_until(kSettledAt);
    for (size_t i = 0; i <= kClient; ++i) {
      run.joined_at.push_back(cluster.joined_at(i));
      run.alive_when_settled.push_back(alive_rows(cluster.membership(i)));
      run.owners_when_settled.push_back(owners(cluster, i, kReplicated));
      run.changes_before_join.push_back(cluster.placement_changes(i).size());
    }
    run.single_before_join = owners(cluster, 0, kSingle);
    run.ring_before_join = *cluster.placement(0).ring();

    cluster.add_member(seeds);
    cluster.run_until(kStopAt);
    run.single_after_join = owners(cluster, 0, kSingle);
    for (size_t i = 0; i < kMembers; ++i) run.changes_after_join.push_back(cluster.placement_changes(i).size());
    run.joiner_changes = cluster.placement_changes(kJoiner);

    cluster.stop(kStopped);
    run.gone_at.resize(cluster.size());
    for (double t = kStopAt + 1; t <= kPartitionAt; t += 1) {
      cluster.run_until(t);
      for (size_t i = 0; i < cluster.size(); ++i) {
        if (i == kClient || i == kStopped || run.gone_at[i]) continue;
        if (cluster.member(i).table().record(cluster.id(kStopped)) == nullptr) run.gone_at[i] = t;
      }
    }

    cluster.partition({{0, 1}, {3, 4, kJoiner, kClient}});
    cluster.run_until(kHealAt);
    for (size_t i = 0; i < cluster.size(); ++i) {
      run.settled_in_partition.push_back(i != kStopped && cluster.membership(i).settled());
    }
    cluster.heal();
    cluster.run_until(kEndAt);
    for (size_t i = 0; i < cluster.size(); ++i) {
      run.alive_at_end.push_back(alive_rows(cluster.membership(i)));
      run.settled_at_end.push_back(cluster.membership(i).settled());
    }
  }

  static void TearDownTestSuite() {
    delete cluster_;
    delete run_;
  }

  static const MembershipCluster& cluster() { return *cluster_; }
  static const Stages& run() { return *run_; }

  // The live members at the end, the stopped one left out.
  static std::vector<size_t> live_members() {
    std::vector<size_t> live;
    for (size_t i = 0; i <= kJoiner; ++i) {
      if (i != kStopped && i != kClient) live.push_back(i);
    }
    return live;
  }

 private:
  static inline MembershipCluster* cluster_ = nullptr;
  static inline Stages* run_ = nullptr;
};

TEST_F(MembershipClusterRun, MembersAndTheClientJoinAndSeeTheFullRoster) {
  for (size_t i = 0; i <= kClient; ++i) {
    ASSERT_TRUE(run().joined_at[i].has_value()) << "node " << i;
    EXPECT_LT(*run().joined_at[i], 5.0) << "node " << i;
    EXPECT_EQ(run().alive_when_settled[i], kMembers) << "node " << i;
  }
  // The first member's own address among its seeds did not keep it waiting
  // for the others any longer than they took to start.
  EXPECT_LT(*run().joined_at[0], 1.0);
}

TEST_F(MembershipClusterRun, EveryPlacementViewAgreesOnTheOwnerOfEveryKey) {
  const auto& reference = run().owners_when_settled[0];
  for (const auto& owner : reference) ASSERT_TRUE(owner.has_value());
  for (size_t i = 1; i <= kClient; ++i) {
    EXPECT_TRUE(run().owners_when_settled[i] == reference) << "node " << i;
  }
  // The keys spread over every member.
  std::vector<NodeId> distinct;
  for (const auto& owner : reference) {
    if (std::find(distinct.begin(), distinct.end(), *owner) == distinct.end()) distinct.push_back(*owner);
  }
  EXPECT_EQ(distinct.size(), kMembers);
}

TEST_F(MembershipClusterRun, AfterAJoinTheKeysThatMoveAreExactlyTheRangesTheJoinerGained) {
  const NodeId& joiner = cluster().id(kJoiner);
  // The joiner's changes of the one-replica type, past the one of its start
  // alone: a single step from the others' ring to the ring with it.
  std::vector<PlacementChange> gained;
  for (const PlacementChange& change : run().joiner_changes) {
    if (change.actor == kSingle && !change.previous.members().empty()) gained.push_back(change);
  }
  ASSERT_EQ(gained.size(), 1u);
  EXPECT_EQ(gained[0].previous, run().ring_before_join);
  EXPECT_EQ(gained[0].next.members().size(), kMembers + 1);
  EXPECT_TRUE(gained[0].next.has_member(joiner));

  size_t moved = 0;
  for (int i = 0; i < kKeys; ++i) {
    const bool changed = run().single_before_join[i] != run().single_after_join[i];
    moved += changed;
    EXPECT_EQ(changed, any_contains(gained[0].ranges, key_point(kSingle, key(i)))) << key(i);
    if (changed) {
      EXPECT_EQ(run().single_after_join[i], joiner) << key(i);
    }
  }
  EXPECT_GT(moved, 0u);
  // Spread by the broadcast in well under a second.
  for (size_t i = 0; i < kMembers; ++i) {
    const auto seen = seen_about(cluster(), i, kJoiner, kJoinAt);
    ASSERT_FALSE(seen.empty()) << "member " << i;
    EXPECT_EQ(seen[0].change.status, MemberStatus::alive);
    EXPECT_LT(seen[0].at, kJoinAt + 0.5) << "member " << i;
  }
  // The members that were there gained nothing.
  for (size_t i = 0; i < kMembers; ++i) EXPECT_EQ(run().changes_after_join[i], run().changes_before_join[i]);
}

TEST_F(MembershipClusterRun, AStoppedMemberIsSeenSuspectDeadLeftAndGoneInTime) {
  using S = MemberStatus;
  double first_suspect = 1e9;
  double first_dead = 1e9;
  for (const size_t i : live_members()) {
    for (const SeenChange& s : seen_about(cluster(), i, kStopped, kStopAt)) {
      if (s.change.status == S::suspect) first_suspect = std::min(first_suspect, s.at);
      if (s.change.status == S::dead) first_dead = std::min(first_dead, s.at);
    }
  }
  // Its neighbours heard it at least once a heartbeat until it stopped.
  EXPECT_GE(first_suspect, kStopAt + kSuspectAfter - kHeartbeat);
  constexpr double kSlack = kHeartbeat + 0.5;
  for (const size_t i : live_members()) {
    const auto seen = seen_about(cluster(), i, kStopped, kStopAt);
    ASSERT_EQ(statuses(seen), (std::vector<S>{S::suspect, S::dead, S::left})) << "member " << i;
    EXPECT_EQ(seen[0].change.previous, S::alive);
    EXPECT_LE(seen[0].at, kStopAt + kSuspectAfter + kSlack) << "member " << i;
    EXPECT_GE(seen[1].at, first_suspect + kDeadAfter) << "member " << i;
    EXPECT_LE(seen[1].at, seen[0].at + kDeadAfter + kSlack) << "member " << i;
    EXPECT_GE(seen[2].at, first_dead + kRemoveAfter) << "member " << i;
    EXPECT_LE(seen[2].at, seen[1].at + kRemoveAfter + kSlack) << "member " << i;
    ASSERT_TRUE(run().gone_at[i].has_value()) << "member " << i;
    EXPECT_GE(*run().gone_at[i], seen[2].at + kForgetAfter) << "member " << i;
    EXPECT_LE(*run().gone_at[i], seen[2].at + kForgetAfter + kSlack + 1) << "member " << i;
  }
  // The client follows a member's table, a sync period behind at most.
  const auto client = seen_about(cluster(), kClient, kStopped, kStopAt);
  ASSERT_FALSE(client.empty());
  EXPECT_EQ(client.back().change.status, S::left);
  double first_left = 1e9;
  for (const size_t i : live_members()) first_left = std::min(first_left, seen_about(cluster(), i, kStopped, kStopAt)[2].at);
  EXPECT_LE(client.back().at, first_left + kSyncEvery + kSlack);
}

TEST_F(MembershipClusterRun, APartitionHeals) {
  EXPECT_FALSE(run().settled_in_partition[0]);  // two of five alive there
  EXPECT_FALSE(run().settled_in_partition[1]);
  EXPECT_TRUE(run().settled_in_partition[3]);
  for (const size_t i : live_members()) {
    // Each side saw the other fail during the partition.
    const size_t other = i <= 1 ? 3 : 0;
    bool saw_dead = false;
    for (const SeenChange& s : seen_about(cluster(), i, other, kPartitionAt)) {
      saw_dead |= s.at < kHealAt && s.change.status == MemberStatus::dead;
    }
    EXPECT_TRUE(saw_dead) << "member " << i;
    EXPECT_EQ(run().alive_at_end[i], live_members().size()) << "member " << i;
    EXPECT_TRUE(run().settled_at_end[i]) << "member " << i;
    EXPECT_FALSE(cluster().evicted(i)) << "member " << i;
  }
  EXPECT_EQ(run().alive_at_end[kClient], live_members().size());
}

}  // namespace
}  // namespace quorl
