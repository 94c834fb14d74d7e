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

// Members that start knowing one another, and form their overlay through
// the first member.
MembershipCluster known_cluster(uint64_t seed, size_t size) {
  testing::ClusterSettings settings;
  settings.placement = false;
  settings.timings = timings();
  MembershipCluster cluster(seed, settings);
  cluster.add_known_members(size, {MembershipCluster::address(0)}, 0.2);
  cluster.run_until(cluster.now() + 10);
  return cluster;
}

TEST(SettledTest, AMinorityCutOffFromALargeClusterIsUnsettledBeforeTheOthersHoldItDeadAndStaysSo) {
  struct Shape {
    size_t size;
    size_t cut;
    uint64_t seed;
  };
  // One or two cut off alone find most members they check silent; a
  // mid-size minority hears from about as many companions as it finds
  // silent. The seeds of 17/3, 17/4, 17/5, 17/8 and 31/4 to 31/7 pick runs in
  // which the minority's tables fall below half only after the others hold
  // it dead (31/4: never within the run).
  const Shape shapes[] = {{11, 1, 1}, {21, 1, 2}, {21, 2, 3}, {17, 3, 7}, {17, 4, 4}, {17, 5, 7},
                          {17, 6, 1}, {17, 7, 2}, {17, 8, 1}, {21, 4, 1}, {21, 5, 2}, {21, 6, 3},
                          {21, 7, 4}, {31, 4, 9}, {31, 5, 1}, {31, 6, 9}, {31, 7, 7}};
  const double grace = timings().dead_after.as_seconds() / 2;
  for (const Shape shape : shapes) {
    const uint64_t seed = shape.seed;
    SCOPED_TRACE(std::to_string(shape.cut) + " of " + std::to_string(shape.size) + ", seed " + std::to_string(seed));
    MembershipCluster cluster = known_cluster(seed, shape.size);
    std::vector<bool> in_minority(shape.size, false);
    for (size_t k = 0; k < shape.cut; ++k) in_minority[(seed + 5 * k) % shape.size] = true;
    std::vector<size_t> minority;
    std::vector<size_t> majority;
    for (size_t i = 0; i < shape.size; ++i) (in_minority[i] ? minority : majority).push_back(i);
    ASSERT_EQ(minority.size(), shape.cut);

    // Per member of the minority: when a member of the majority first
    // held it dead, and when it was first unsettled.
    std::vector<double> first_dead(shape.size, -1);
    std::vector<double> unsettled_since(shape.size, -1);
    cluster.on_change = [&](size_t by, const SeenChange& seen) {
      if (seen.change.status != MemberStatus::dead || in_minority[by]) return;
      for (const size_t i : minority) {
        if (cluster.id(i) == seen.change.node && first_dead[i] < 0) first_dead[i] = seen.at;
      }
    };
    cluster.partition({minority, majority});
    const double cut = cluster.now();
    cluster.run_while(cut + 15, [&] {
      for (const size_t i : minority) {
        const bool settled = cluster.membership(i).settled();
        if (!settled && unsettled_since[i] < 0) unsettled_since[i] = cluster.now();
        EXPECT_FALSE(settled && unsettled_since[i] >= 0)
            << "member " << i << " settled again " << cluster.now() - cut << " s after the cut";
        if (settled && unsettled_since[i] >= 0) return false;
      }
      return true;
    });
    for (const size_t i : minority) {
      SCOPED_TRACE("member " + std::to_string(i));
      ASSERT_GE(first_dead[i], 0);
      ASSERT_GE(unsettled_since[i], 0) << "still settled when held dead " << first_dead[i] - cut << " s after the cut";
      EXPECT_LT(unsettled_since[i] + grace, first_dead[i])
          << "unsettled " << unsettled_since[i] - cut << " s and held dead " << first_dead[i] - cut << " s after the cut";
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
