// Whether a member's membership is settled decides whether it owns keys: a
// member that stops being settled releases them after a grace of half of
// dead_after. These runs hold the two sides of that to account on lossy
// links: a member cut off from most of a large cluster stops being settled
// in time and stays so, and no member that keeps a majority is unsettled
// for as long as the grace, whoever joins or dies around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/membership_cluster.h"

namespace quorl {
namespace {

using testing::MembershipCluster;
using testing::SeenChange;

MembershipTimings timings() {
  MembershipTimings t;
  t.heartbeat = Duration{1, 0};
  t.suspect_after = Duration{3, 0};
  t.dead_after = Duration{4, 0};
  return t;
}

// Members join one after another, through the first member, over lossy
// links, and the cluster runs a while.
MembershipCluster joined_cluster(uint64_t seed, size_t size, double loss) {
  testing::ClusterSettings settings;
  settings.placement = false;
  settings.timings = timings();
  settings.loss = loss;
  MembershipCluster cluster(seed, settings);
  for (size_t i = 0; i < size; ++i) {
    cluster.add_member({MembershipCluster::address(0)});
    cluster.run_until(cluster.now() + 1);
  }
  cluster.run_until(cluster.now() + 30);
  return cluster;
}

TEST(SettledTest, AMemberCutOffFromMostOfALargeClusterIsUnsettledBeforeTheOthersHoldItDeadAndStaysSo) {
  struct Shape {
    size_t size;
    size_t cut;
  };
  const double grace = timings().dead_after.as_seconds() / 2;
  for (const Shape shape : {Shape{11, 1}, Shape{21, 1}, Shape{21, 2}}) {
    for (uint64_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(std::to_string(shape.cut) + " of " + std::to_string(shape.size) + ", seed " + std::to_string(seed));
      MembershipCluster cluster = joined_cluster(seed, shape.size, 0);
      std::vector<size_t> minority;
      std::vector<size_t> majority;
      for (size_t i = 0; i < shape.size; ++i) (i % 7 == seed && minority.size() < shape.cut ? minority : majority).push_back(i);
      ASSERT_EQ(minority.size(), shape.cut);

      double first_dead = -1;
      cluster.on_change = [&](size_t by, const SeenChange& seen) {
        if (first_dead >= 0 || seen.change.status != MemberStatus::dead) return;
        if (std::find(majority.begin(), majority.end(), by) == majority.end()) return;
        if (cluster.id(minority.front()) == seen.change.node) first_dead = seen.at;
      };
      const size_t watched = minority.front();
      double unsettled_since = -1;
      cluster.partition({minority, majority});
      const double cut = cluster.now();
      cluster.run_while(cut + 40, [&] {
        const bool settled = cluster.membership(watched).settled();
        if (!settled && unsettled_since < 0) unsettled_since = cluster.now();
        EXPECT_FALSE(settled && unsettled_since >= 0) << "settled again " << cluster.now() - cut << " s after the cut";
        return !(settled && unsettled_since >= 0);
      });
      ASSERT_GE(first_dead, 0);
      ASSERT_GE(unsettled_since, 0) << "still settled when held dead " << first_dead - cut << " s after the cut";
      EXPECT_LT(unsettled_since + grace, first_dead)
          << "unsettled " << unsettled_since - cut << " s and held dead " << first_dead - cut << " s after the cut";
    }
  }
}

TEST(SettledTest, NoMemberThatKeepsAMajorityIsUnsettledForTheGraceOnLossyLinks) {
  const double grace = timings().dead_after.as_seconds() / 2;
  for (const size_t size : {3, 5, 9, 21}) {
    SCOPED_TRACE(std::to_string(size) + " members");
    MembershipCluster cluster = joined_cluster(size, size, 0.3);
    // Then a quarter of the members die at once (so few that a false
    // suspicion on a lossy link does not leave the survivors short of a
    // majority in their tables).
    const size_t killed = size / 4;
    for (size_t i = 0; i < killed; ++i) cluster.stop(size - 1 - i);
    std::vector<double> unsettled_since(size, -1);
    double longest = 0;
    cluster.run_while(cluster.now() + 60, [&] {
      for (size_t i = 0; i + killed < size; ++i) {
        const bool settled = cluster.membership(i).settled();
        if (!settled && unsettled_since[i] < 0) unsettled_since[i] = cluster.now();
        if (unsettled_since[i] >= 0) longest = std::max(longest, cluster.now() - unsettled_since[i]);
        if (settled) unsettled_since[i] = -1;
      }
      return true;
    });
    EXPECT_LT(longest, grace);
  }
}

}  // namespace
}  // namespace quorl
