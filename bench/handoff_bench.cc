// A joining node pulls 100,000 small keys from the node that holds them,
// over loopback, against plain TCP moving the same bytes in the same run:
// the time from the joining node's start to the end of its transfer, and
// the bytes the holder sent meanwhile, which the baseline writes on one
// socket and reads on the other.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "net/connection.h"
#include "net/pool.h"
#include "net/runtime/wake_permit.h"
#include "net/runtime/worker_pool.h"
#include "node/runtime/start_node.h"
#include "loopback.h"
#include "shared_pool.h"
#include "quiet_host.h"
#include "ratio_reporter.h"
#include "testing/async.h"

namespace quorl {
namespace {

constexpr size_t kKeys = 100000;
constexpr size_t kInFlight = 1000;
constexpr size_t kValueSize = 16;
const std::string kActor = "bench:Account";

// Notes the end of inbound transfers.
class TransferHost final : public QuietHost {
 public:
  void observe(ObserverEvent event) override {
    if (const auto* ended = std::get_if<observer_event::HandoffEnded>(&event); ended && !ended->out) {
      arrived.store(true, std::memory_order_release);
      ended_permit.notify();
    }
  }

  std::atomic<bool> arrived{false};
  WakePermit ended_permit;
};

asio::awaitable<void> transfer_ended(TransferHost& host) {
  while (!host.arrived.load(std::memory_order_acquire)) co_await host.ended_permit.wait();
}

TypeSettings account() {
  TypeSettings settings;
  settings.name = kActor;
  return settings;
}

NodeConfig config(std::vector<std::string> seeds) {
  NodeConfig config = NodeConfig::make("127.0.0.1:0");
  config.codecs = std::vector<Codec>{};
  config.seeds = std::move(seeds);
  return config;
}

StartedNode start(NodeConfig config, std::shared_ptr<HostBridge> host) {
  return testing::run(workers(), start_node(NodeStartRequest{std::move(config), {account()}, std::move(host), true}))
      .value();
}

asio::awaitable<size_t> activations(std::vector<OneshotReceiver<ActivationAnswer>> receivers) {
  size_t activated = 0;
  for (auto& receiver : receivers) {
    const auto answer = co_await receiver.wait();
    activated += answer && std::holds_alternative<activation::Activated>(*answer);
  }
  co_return activated;
}

// The node that holds every key, alone in its cluster.
struct Holder {
  Holder() : node(start(config({}), std::make_shared<TransferHost>())) {
    for (size_t first = 0; first < kKeys; first += kInFlight) {
      std::vector<OneshotReceiver<ActivationAnswer>> answers;
      for (size_t i = first; i < first + kInFlight && i < kKeys; ++i) {
        auto [answer, answered] = make_oneshot<ActivationAnswer>();
        node.handle.send(node_command::ActivateKey{std::move(answer), kActor, fmt::format("key-{}", i),
                                                   PageMap{{".", Bytes(kValueSize, 0x5a)}}});
        answers.push_back(std::move(answered));
      }
      run(activations(std::move(answers)));
    }
  }

  ~Holder() {
    node.handle.send(node_command::Stop{});
    run(node.task.join());
  }

  StartedNode node;
};

Holder& holder() {
  static Holder running;
  return running;
}

// The bytes the holder sent for one transfer, for the baseline.
std::atomic<uint64_t> moved_bytes{0};

void bench_node_join(benchmark::State& state) {
  Holder& source = holder();
  for (auto _ : state) {
    auto host = std::make_shared<TransferHost>();
    const uint64_t sent_before = source.node.handle.pool()->stats().bytes_sent;
    const auto start_time = std::chrono::steady_clock::now();
    StartedNode joining = start(config({*source.node.handle.node().address}), host);
    run(transfer_ended(*host));
    const auto end_time = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end_time - start_time).count());
    moved_bytes = source.node.handle.pool()->stats().bytes_sent - sent_before;
    // The joining node leaves the cluster as it found it.
    joining.handle.send(node_command::Leave{});
    joining.handle.send(node_command::Depart{});
    auto [answer, drained] = make_oneshot<std::vector<ActorKey>>();
    joining.handle.send(node_command::AwaitDrained{std::move(answer)});
    run(drained.wait());
    joining.handle.send(node_command::Stop{});
    run(joining.task.join());
  }
  state.counters["bytes"] = static_cast<double>(moved_bytes.load());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void bench_plain_bytes(benchmark::State& state) {
  auto [dialled, accepted] = socket_pair(workers());
  const Bytes sent(moved_bytes.load(), 0x5a);
  Bytes received(sent.size());
  for (auto _ : state) {
    auto writing = asio::co_spawn(asio::make_strand(lane_of(dialled)), write_batch(dialled, sent),
                                  asio::use_future);
    run_at(accepted, read_batch(accepted, received));
    writing.get();
  }
  state.counters["bytes"] = static_cast<double>(sent.size());
}

void print_summary(const RatioReporter& times) {
  if (!times.ran("node/join") || !times.ran("plain/bytes")) return;
  std::printf("\n%zu keys to a joining node: %.1f MB moved; throughput against plain TCP moving "
              "the same bytes (higher is better; goal at least 0.25):\n  %.3f\n",
              kKeys, static_cast<double>(moved_bytes.load()) / 1e6, times.ratio("plain/bytes", "node/join"));
}

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) {
  using namespace quorl;
  benchmark::RegisterBenchmark("node/join", bench_node_join)->UseManualTime()->Iterations(3);
  benchmark::RegisterBenchmark("plain/bytes", bench_plain_bytes)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(print_summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
