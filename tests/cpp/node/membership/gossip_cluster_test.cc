// Twelve members with small overlay views, all joining through the first:
// their tables converge, a false suspicion is refuted, and once the
// broadcast tree has settled every announcement reaches every member
// without a duplicate. The views never exceed their sizes, and one seed
// gives one run.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testing/membership_cluster.h"

namespace quorl {
namespace {

using testing::MembershipCluster;
using testing::SeenChange;

constexpr size_t kMembers = 12;
constexpr size_t kRefuted = 3;  // falsely suspected by kAccuser
constexpr size_t kAccuser = 7;
// The phases below follow one another on the cluster's clock: joins, one suspicion, a long wait,
// then the rounds. The last join comes at 0.3 * 11 = 3.3, so the tables have 26.7 left to converge
// before 30.
constexpr double kJoinedBy = 30;
constexpr double kSuspicionAt = 40;
constexpr double kQuietAt = 330;
constexpr int kRounds = 8;
constexpr double kRoundEvery = 5;
constexpr const char* kActor = "m:Counter";

// A type of its own for each round, so that one learned in an earlier round cannot hide an
// announcement that was missed.
std::string round_type(int round) { return "m:Round" + std::to_string(round); }

// What one run leaves to check.
struct Outcome {
  NodeId refuted;
  std::vector<std::vector<Record>> tables_when_joined;
  std::vector<std::vector<std::vector<NodeId>>> replicas_when_joined;  // [member][key]
  std::vector<std::vector<Record>> tables_after_refutation;
  std::vector<std::vector<SeenChange>> changes;
  // Per round: how many (member, announcer) pairs lack the round's type,
  // and how many duplicates (Prune answers) the round caused.
  std::vector<size_t> round_missed;
  std::vector<uint64_t> round_duplicates;
  // Counted from the start of the run up to kQuietAt, where the entries of round_duplicates are
  // differences within a round.
  uint64_t duplicates_before_quiet = 0;
  // The first fault seen at any check of the run; empty if there was none.
  std::string view_fault;
};

std::vector<Record> records_of(const GossipMembership& member) {
  std::vector<Record> records;
  for (const auto& [node, entry] : member.table().entries()) records.push_back(entry.record);
  return records;
}

// The first fault of the views: a node twice, the member itself, or a view
// over its size.
std::string view_fault(const MembershipCluster& cluster, const OverlaySizes& sizes) {
  for (size_t i = 0; i < cluster.size(); ++i) {
    const Overlay& overlay = cluster.member(i).overlay();
    // One set for both views of a member, so a node that is active and passive at once counts as a
    // fault too.
    std::set<NodeId, NodeIdLess> seen;
    for (const auto* view : {&overlay.active(), &overlay.passive()}) {
      for (const NodeId& node : *view) {
        if (node == cluster.id(i) || !seen.insert(node).second) {
          return "a node twice, or the member itself, in the views of member " + std::to_string(i);
        }
      }
    }
    if (overlay.active().size() > sizes.active || overlay.passive().size() > sizes.passive) {
      return "a view over its size at member " + std::to_string(i);
    }
  }
  return "";
}

Outcome run_scenario(uint64_t seed) {
  testing::ClusterSettings settings;
  // At most 4 + 5 = 9 of the eleven other members fit in a member's views, so no member can hold
  // the whole cluster there.
  settings.sizes = OverlaySizes{.active = 4, .passive = 5, .join_walk = 6, .passive_walk = 3};
  settings.hosted = {{kActor, 3}};
  MembershipCluster cluster(seed, settings);
  Outcome outcome;
  // Runs in steps of at most 0.5 and checks every view after each, so a fault that later mends
  // itself is still caught if it lasts to the end of a step. The last step is cut short to stop at
  // the given time; a time already reached does nothing.
  const auto run_checking_views = [&](double until) {
    while (cluster.now() < until) {
      cluster.run_until(std::min(until, cluster.now() + 0.5));
      if (outcome.view_fault.empty()) outcome.view_fault = view_fault(cluster, settings.sizes);
    }
  };

  for (size_t i = 0; i < kMembers; ++i) {
    run_checking_views(0.3 * static_cast<double>(i));
    cluster.add_member({MembershipCluster::address(0)});
  }
  run_checking_views(kJoinedBy);
  // Every member is asked with the same hosted types and the same transfers, so a difference in
  // the replicas can only come from the member's own placement.
  const testing::NoInboundTransfers transfers;
  for (size_t i = 0; i < kMembers; ++i) {
    outcome.tables_when_joined.push_back(records_of(cluster.member(i)));
    std::vector<std::vector<NodeId>> replicas;
    for (int key = 0; key < 5000; ++key) {
      replicas.push_back(placement_candidates(cluster.placement(i), kActor, "key-" + std::to_string(key),
                                              cluster.hosted(), transfers));
    }
    outcome.replicas_when_joined.push_back(std::move(replicas));
  }

  run_checking_views(kSuspicionAt);
  const NodeId refuted = cluster.id(kRefuted);
  outcome.refuted = refuted;
  // The accused keeps running and is only reported by another member, so it is there to refute the
  // suspicion.
  cluster.command(kAccuser, [refuted](Membership& m, double now) { m.contact(refuted, now); });
  run_checking_views(kQuietAt);
  for (size_t i = 0; i < kMembers; ++i) outcome.tables_after_refutation.push_back(records_of(cluster.member(i)));
  outcome.duplicates_before_quiet = cluster.messages_of("Prune");

  for (int round = 0; round < kRounds; ++round) {
    const double start = kQuietAt + round * kRoundEvery;
    // The counter runs over the whole scenario, so a round's duplicates are what it gained since
    // this point.
    const uint64_t before = cluster.messages_of("Prune");
    for (size_t i = 0; i < kMembers; ++i) {
      run_checking_views(start + 0.2 * static_cast<double>(i));
      cluster.command(i, [round](Membership& m, double now) { m.announce_types({round_type(round)}, now); });
    }
    run_checking_views(start + kRoundEvery);
    size_t missed = 0;
    for (size_t i = 0; i < kMembers; ++i) {
      for (const Record& record : records_of(cluster.member(i))) missed += !record.types.contains(round_type(round));
    }
    outcome.round_missed.push_back(missed);
    outcome.round_duplicates.push_back(cluster.messages_of("Prune") - before);
  }
  // Taken last, so the histories cover the joins, the suspicion and all the rounds.
  for (size_t i = 0; i < kMembers; ++i) outcome.changes.push_back(cluster.changes(i));
  return outcome;
}

// The scenario runs once for the suite, and the tests only read its outcome, so they can run in
// any order. The outcome exists only between the suite's set-up and tear-down.
class GossipCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { outcome_ = new Outcome(run_scenario(2024)); }
  static void TearDownTestSuite() { delete outcome_; }
  static const Outcome& outcome() { return *outcome_; }

 private:
  static inline Outcome* outcome_ = nullptr;
};

TEST_F(GossipCluster, JoinsThroughOneSeedConverge) {
  for (size_t i = 0; i < kMembers; ++i) {
    const auto& records = outcome().tables_when_joined[i];
    ASSERT_EQ(records.size(), kMembers) << "member " << i;
    for (const Record& record : records) EXPECT_EQ(record.status, MemberStatus::alive) << "member " << i;
  }
}

TEST_F(GossipCluster, EveryMemberPlacesEveryKeyAlike) {
  const auto& replicas = outcome().replicas_when_joined;
  // Whole lists are compared, so the candidates of each key must also come in the same order.
  for (size_t i = 1; i < kMembers; ++i) EXPECT_TRUE(replicas[i] == replicas[0]) << "member " << i;
  // As many as the settings host of the actor; without this, lists that are all empty would pass
  // as alike.
  EXPECT_EQ(replicas[0][0].size(), 3u);
}

TEST_F(GossipCluster, ARefutedSuspicionKeepsTheMemberAlive) {
  size_t saw_suspect = 0;
  for (size_t i = 0; i < kMembers; ++i) {
    for (const Record& record : outcome().tables_after_refutation[i]) {
      EXPECT_EQ(record.status, MemberStatus::alive) << "member " << i;
      if (record.node == outcome().refuted) {
        EXPECT_EQ(record.incarnation, 1u) << "member " << i;
      }
    }
    // Only the accused was ever suspected.
    for (const SeenChange& seen : outcome().changes[i]) {
      if (seen.change.node == outcome().refuted) {
        // Adds one for each change to suspect, over all members.
        saw_suspect += seen.change.status == MemberStatus::suspect;
        EXPECT_NE(seen.change.status, MemberStatus::dead) << "member " << i;
      } else {
        EXPECT_EQ(seen.change.status, MemberStatus::alive) << "member " << i;
      }
    }
  }
  // One sighting is enough, and it is needed: with none, the accused would be alive merely because
  // nobody suspected it.
  EXPECT_GE(saw_suspect, 1u);
}

TEST_F(GossipCluster, EveryAnnouncementReachesEveryMemberAndDuplicatesArePruned) {
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(outcome().round_missed[round], 0u) << "round " << round;
  // Shows that the counter does count duplicates, so the zero below means something. Only the last
  // round has to be free of them; earlier ones may still prune.
  EXPECT_GT(outcome().duplicates_before_quiet, 0u);
  EXPECT_EQ(outcome().round_duplicates.back(), 0u);
}

TEST_F(GossipCluster, ViewsStayWithinTheirSizes) { EXPECT_EQ(outcome().view_fault, ""); }

TEST(GossipClusterRuns, TheSameSeedGivesTheSameRun) {
  // Keeps one list per member, even an empty one, and pairs each change with its time, so two runs
  // are equal only if the same members saw the same changes at exactly the same times.
  const auto histories = [](const Outcome& outcome) {
    std::vector<std::vector<std::pair<double, MemberChange>>> all;
    for (const auto& changes : outcome.changes) {
      all.emplace_back();
      for (const SeenChange& seen : changes) all.back().emplace_back(seen.at, seen.change);
    }
    return all;
  };
  const Outcome first = run_scenario(77);
  EXPECT_EQ(histories(first), histories(run_scenario(77)));
  // Another seed has to give another history, or the equality above would hold even if the seed
  // were ignored.
  EXPECT_NE(histories(first), histories(run_scenario(78)));
}

}  // namespace
}  // namespace quorl
