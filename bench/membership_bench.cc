// Membership at scale, on the simulated network and clock of the
// membership's tests: for clusters of 8, 64 and 512 members, the simulated
// time and the messages (and bytes) per member until a new member is known
// to every other, and until a stopped member is declared dead by every
// other. The clusters start from members that already hold each other's
// records and only form their overlay: built by as many joins, a cluster of
// 512 would cost the simulation far more than the two measurements. The baseline is the 8-member cluster of the same run: the summary
// gives each figure's growth against it, beside the growth of log2(n) and
// of n. Every run comes from one seed, so its figures repeat exactly; the
// wall time of a run is only the simulation's cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "testing/membership_cluster.h"

namespace {

using quorl::MemberStatus;
using quorl::testing::ClusterSettings;
using quorl::testing::MembershipCluster;
using quorl::testing::SeenChange;

struct Figures {
  double join_seconds = 0;
  double join_messages = 0;  // per member
  double join_bytes = 0;     // per member
  double first_dead_seconds = 0;
  double dead_seconds = 0;
  double dead_messages = 0;  // per member
  double dead_bytes = 0;     // per member
};

std::map<int, Figures>& results() {
  static std::map<int, Figures> figures;
  return figures;
}

bool all_know_each_other(MembershipCluster& cluster) {
  for (size_t i = 0; i < cluster.size(); ++i) {
    size_t alive = 0;
    for (const quorl::MemberRow& row : cluster.membership(i).members()) alive += row.status == MemberStatus::alive;
    if (alive != cluster.size()) return false;
  }
  return true;
}

// Counts the members that reported `status` of the node `about`, each once.
struct Spread {
  size_t about = 0;
  MemberStatus status = MemberStatus::alive;
  std::vector<bool> seen;
  size_t count = 0;
  double first = -1;

  Spread(size_t node, MemberStatus wanted) : about(node), status(wanted) {}

  void note(size_t index, const SeenChange& change, const MembershipCluster& cluster) {
    if (index == about || change.change.status != status || change.change.node != cluster.id(about)) return;
    if (seen.size() <= index) seen.resize(index + 1);
    if (seen[index]) return;
    seen[index] = true;
    ++count;
    if (first < 0) first = change.at;
  }
};

Figures simulate(size_t members) {
  ClusterSettings settings;
  settings.placement = false;
  MembershipCluster cluster(7 + members, settings);
  const std::vector<std::string> seeds{MembershipCluster::address(0), MembershipCluster::address(1),
                                       MembershipCluster::address(2)};
  cluster.add_known_members(members, seeds, 0.005);
  for (int second = 0; second < 600 && !all_know_each_other(cluster); ++second) {
    cluster.run_until(cluster.now() + 1);
  }
  // Members announce types, as hosts do, so that the broadcast tree takes
  // the shape its duplicates prune it to: 64 of them, or all of a smaller
  // cluster, one every 50 ms.
  const size_t step = std::max<size_t>(1, members / 64);
  for (size_t i = 0; i < members; i += step) {
    cluster.run_until(cluster.now() + 0.05);
    cluster.command(i, [i](quorl::Membership& m, double now) {
      m.announce_types({"bench:Type" + std::to_string(i)}, now);
    });
  }
  cluster.run_until(cluster.now() + 10);

  Figures figures;
  Spread spread(members, MemberStatus::alive);
  cluster.on_change = [&](size_t index, const SeenChange& change) { spread.note(index, change, cluster); };

  double start = cluster.now();
  uint64_t messages = cluster.messages();
  uint64_t bytes = cluster.bytes();
  cluster.add_member(seeds);
  cluster.run_while(start + 120, [&] { return spread.count < members; });
  const double everyone = static_cast<double>(members + 1);
  figures.join_seconds = cluster.now() - start;
  figures.join_messages = static_cast<double>(cluster.messages() - messages) / everyone;
  figures.join_bytes = static_cast<double>(cluster.bytes() - bytes) / everyone;

  cluster.run_until(cluster.now() + 10);
  const size_t victim = members / 2;
  spread = Spread(victim, MemberStatus::dead);
  start = cluster.now();
  messages = cluster.messages();
  bytes = cluster.bytes();
  cluster.stop(victim);
  cluster.run_while(start + 300, [&] { return spread.count < members; });
  const double survivors = static_cast<double>(members);
  figures.first_dead_seconds = spread.first - start;
  figures.dead_seconds = cluster.now() - start;
  figures.dead_messages = static_cast<double>(cluster.messages() - messages) / survivors;
  figures.dead_bytes = static_cast<double>(cluster.bytes() - bytes) / survivors;
  return figures;
}

void BM_Membership(benchmark::State& state) {
  const auto members = static_cast<size_t>(state.range(0));
  Figures figures;
  for (auto _ : state) figures = simulate(members);
  results()[static_cast<int>(members)] = figures;
  state.counters["join_s"] = figures.join_seconds;
  state.counters["join_msgs"] = figures.join_messages;
  state.counters["dead_s"] = figures.dead_seconds;
  state.counters["dead_msgs"] = figures.dead_messages;
}
BENCHMARK(BM_Membership)->Arg(8)->Arg(64)->Arg(512)->Iterations(1)->Unit(benchmark::kSecond);

void print_summary() {
  const auto& all = results();
  const auto base = all.find(8);
  if (base == all.end()) return;
  const Figures& b = base->second;
  std::printf("\nsimulated membership: seconds, and what each member sent in the window\n");
  std::printf("%8s %8s %10s %9s %12s %10s %10s %9s\n", "members", "join s", "join msgs", "join kB",
              "first dead s", "all dead s", "dead msgs", "dead kB");
  for (const auto& [n, f] : all) {
    std::printf("%8d %8.3f %10.1f %9.1f %12.2f %10.2f %10.1f %9.1f\n", n, f.join_seconds, f.join_messages,
                f.join_bytes / 1024, f.first_dead_seconds, f.dead_seconds, f.dead_messages, f.dead_bytes / 1024);
  }
  std::printf("\ngrowth against 8 members, beside that of log2(n) and of n\n");
  std::printf("%8s %8s %8s %8s %10s %9s %10s %10s %9s\n", "members", "log2 n", "n", "join s", "join msgs",
              "join kB", "all dead s", "dead msgs", "dead kB");
  for (const auto& [n, f] : all) {
    std::printf("%8d %8.2f %8.1f %8.2f %10.2f %9.2f %10.2f %10.2f %9.2f\n", n, std::log2(n) / 3, n / 8.0,
                f.join_seconds / b.join_seconds, f.join_messages / b.join_messages, f.join_bytes / b.join_bytes,
                f.dead_seconds / b.dead_seconds, f.dead_messages / b.dead_messages, f.dead_bytes / b.dead_bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
