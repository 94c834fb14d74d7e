// Key placement: the point of a key plus the ring walk to its replicas (or
// its owner alone), against BLAKE2b-8 hashing alone in the same run; and the
// time to build the ring of 100 nodes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/base/endian.h"
#include "core/placement/ring.h"

namespace {

using quorl::NodeId;
using quorl::Ring;

// Points per node: a ring of 100 nodes has 100 * 128 = 12800 points, the count main uses to judge
// the build time.
constexpr size_t kPoints = 128;
constexpr size_t kReplicas = 3;
constexpr const char* kActor = "app.counters:Counter";

// Built on the first call and kept, so that the benchmarks fetch it before their timed loops. The
// size has to stay a power of two: the loops wrap their index with & 4095, so index 4096 comes
// back to key 0.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> made;
    for (int i = 0; i < 4096; ++i) made.push_back("user-" + std::to_string(i * 7919));
    return made;
  }();
  return keys;
}

// The texts that key_point hashes, joined, for the hash-alone baseline.
const std::vector<std::string>& key_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> made;
    for (const std::string& key : keys()) made.push_back(std::string(kActor) + "/" + key);
    return made;
  }();
  return texts;
}

std::vector<NodeId> nodes(size_t count) {
  std::vector<NodeId> made;
  for (size_t i = 0; i < count; ++i) {
    NodeId node{"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":7000", {}};
    // The product may wrap around 64 bits, but an odd multiplier still gives each node a different
    // value.
    quorl::store_be(node.incarnation.data(), 0x9E3779B97F4A7C15ULL * (i + 1));
    made.push_back(std::move(node));
  }
  return made;
}

void BM_Blake2b64(benchmark::State& state) {
  const auto& texts = key_texts();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorl::blake2b64(quorl::as_bytes(texts[i++ & 4095])));
  }
}
BENCHMARK(BM_Blake2b64);

void BM_KeyPlacement(benchmark::State& state) {
  // The ring is built before the loop, so its cost stays out of the time per key.
  const Ring ring = Ring::build(nodes(static_cast<size_t>(state.range(0))), kPoints);
  const auto& all = keys();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.replicas(quorl::key_point(kActor, all[i++ & 4095]), kReplicas));
  }
}
// Each argument becomes part of the run's name, as in BM_KeyPlacement/10, and main looks the times
// up by these names.
BENCHMARK(BM_KeyPlacement)->Arg(3)->Arg(10)->Arg(100);

// The owner alone, as routing finds it: the first replica, with no list built.
void BM_KeyOwner(benchmark::State& state) {
  const Ring ring = Ring::build(nodes(static_cast<size_t>(state.range(0))), kPoints);
  const auto& all = keys();
  size_t i = 0;
  for (auto _ : state) {
    const NodeId* owner = nullptr;
    ring.visit_replicas(quorl::key_point(kActor, all[i++ & 4095]), kReplicas,
                        [&](const NodeId& node) {
                          owner = &node;
                          // Returning false ends the walk at the first replica.
                          return false;
                        });
    benchmark::DoNotOptimize(owner);
  }
}
BENCHMARK(BM_KeyOwner)->Arg(3)->Arg(10)->Arg(100);

void BM_RingBuild(benchmark::State& state) {
  const std::vector<NodeId> members = nodes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Ring::build(members, kPoints));
}
// The recorded time is in the unit set here, so the 1e6 factor in main has to change with it.
BENCHMARK(BM_RingBuild)->Arg(100)->Unit(benchmark::kMillisecond);

// Keeps the time of each run so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Time per iteration, in the unit of the benchmark; a later run of the same name replaces the
    // earlier one.
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    const auto it = times_.find(name);
    // Zero stands for a benchmark that did not run, for instance one left out by a filter.
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double hash = reporter.time("BM_Blake2b64");
  // Without the hash time there is nothing to divide by, so the whole summary is skipped, the ring
  // build included.
  if (hash > 0) {
    std::printf("\nkey placement over BLAKE2b-8 alone (goal: at most 1.5)\n");
    std::printf("  nodes  %zu replicas  owner\n", kReplicas);
    for (const char* nodes : {"3", "10", "100"}) {
      const double replicas = reporter.time(std::string("BM_KeyPlacement/") + nodes);
      const double owner = reporter.time(std::string("BM_KeyOwner/") + nodes);
      std::printf("  %5s  %10.2f  %5.2f\n", nodes, replicas / hash, owner / hash);
    }
    // Reported in milliseconds; the hash in nanoseconds.
    const double build = reporter.time("BM_RingBuild/100") * 1e6;
    if (build > 0) {
      // With a hash of 100 ns, 12800 points take 1.28 ms to hash, so a build of 2.56 ms prints as
      // 2.00 times.
      std::printf("ring of 100 nodes built in %.2f ms: %.2f times hashing its %zu points alone\n",
                  build / 1e6, build / (hash * 100 * kPoints), 100 * kPoints);
    }
  }
  benchmark::Shutdown();
  return 0;
}
