// Five members cut 2|3 again and again: when a partition heals, each side's
// word that the other side died reaches members that were never cut off
// from the accused; none of them may take that word over its own contact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/membership_cluster.h"

namespace quorl {
namespace {

using testing::MembershipCluster;
using testing::SeenChange;

constexpr size_t kClusterSize = 5;
constexpr int kHeals = 7;
constexpr double kSettleFor = 30;
constexpr double kCutFor = 25;  // past suspect_after + dead_after: each side sees the other die
constexpr double kHealFor = 30;

// One suspect or dead mark that a member put on another of its own group; a single one fails the
// test.
struct FalseMark {
  size_t by;
  size_t about;
  MemberStatus status;
  double at;
};

bool all_alive(MembershipCluster& cluster) {
  for (size_t i = 0; i < cluster.size(); ++i) {
    const std::vector<MemberRow> rows = cluster.membership(i).members();
    // The row count matters too: a table that has dropped a member could otherwise hold nothing
    // but alive rows and pass.
    if (rows.size() != cluster.size()) return false;
    for (const MemberRow& row : rows) {
      if (row.status != MemberStatus::alive) return false;
    }
  }
  return true;
}

class PartitionHealTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(PartitionHealTest, NoMemberMarksOneOfItsOwnSideDownAtAHeal) {
  testing::ClusterSettings settings;
  settings.placement = false;
  settings.sizes = OverlaySizes{.active = 2, .passive = 6, .join_walk = 3, .passive_walk = 2};
  MembershipCluster cluster(GetParam(), settings);
  std::vector<std::string> seeds{MembershipCluster::address(0), MembershipCluster::address(1)};
  for (size_t i = 0; i < kClusterSize; ++i) {
    cluster.run_until(0.2 * static_cast<double>(i));
    cluster.add_member(seeds);
  }

  // The callback reads this by reference, so each round's split applies at once. Everyone shares
  // group 0 while the cluster settles, and a round's groups stay in force after its heal, which is
  // when the other side's word arrives.
  std::vector<int> group(kClusterSize, 0);
  std::vector<FalseMark> marks;
  cluster.on_change = [&](size_t by, const SeenChange& seen) {
    const MemberStatus status = seen.change.status;
    if (status != MemberStatus::suspect && status != MemberStatus::dead) return;
    for (size_t about = 0; about < kClusterSize; ++about) {
      if (about != by && cluster.id(about) == seen.change.node && group[about] == group[by]) {
        marks.push_back({by, about, status, seen.at});
      }
    }
  };

  double t = kSettleFor;
  cluster.run_until(t);
  for (int round = 0; round < kHeals; ++round) {
    // A different pair is cut off each round.
    const size_t a = static_cast<size_t>(round) % kClusterSize;
    // The step from a to b grows by one every five rounds: rounds 0 to 4 cut neighbours such as 0
    // and 1, round 5 cuts 0 and 2, round 6 cuts 1 and 3, so no pair repeats.
    const size_t b = (a + 1 + static_cast<size_t>(round) / kClusterSize) % kClusterSize;
    std::vector<size_t> small{a, b};
    std::vector<size_t> large;
    for (size_t i = 0; i < kClusterSize; ++i) {
      group[i] = (i == a || i == b) ? 1 : 2;
      if (group[i] == 2) large.push_back(i);
    }
    cluster.partition({small, large});
    t += kCutFor;
    cluster.run_until(t);
    cluster.heal();
    t += kHealFor;
    // The predicate returns true to keep running, so this stops at the first moment all tables
    // agree.
    const bool together = cluster.run_while(t, [&] { return !all_alive(cluster); });
    EXPECT_TRUE(together) << "the members did not all see each other alive within " << kHealFor
                          << " s of heal " << round;
    // Uses up the rest of the heal period, so marks that come late are still caught and rounds
    // start 55 s apart.
    cluster.run_until(t);
  }

  for (const FalseMark& mark : marks) {
    ADD_FAILURE() << "member " << mark.by << " marked " << mark.about << " of its own side "
                  << member_status_name(mark.status) << " at " << mark.at;
  }
}

// The range leaves out its end, giving seeds 1 to 20.
INSTANTIATE_TEST_SUITE_P(Seeds, PartitionHealTest, ::testing::Range<uint64_t>(1, 21));

}  // namespace
}  // namespace quorl
