// A joining node pulls 100,000 small keys from the node that holds them,
// over loopback, then leaves and hands them back, each against plain TCP
// moving the same bytes in the same run. The join: the time from the
// joining node's start to the end of its transfer, and the bytes the holder
// sent meanwhile. The leave: the time from the joined node's leave until
// the holder took every key back, and the bytes the leaving node sent
// meanwhile. The baselines write those bytes on one socket and read them
// on the other.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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

// The bytes the holder sent for one join, and the bytes the leaving node
// sent for one leave, for the baselines.
std::atomic<uint64_t> joined_bytes{0};
std::atomic<uint64_t> left_bytes{0};

// A node that joined the holder and took its keys in.
struct Joined {
  explicit Joined(Holder& source)
      : host(std::make_shared<TransferHost>()), node(start(config({*source.node.handle.node().address}), host)) {
    run(transfer_ended(*host));
  }

  std::shared_ptr<TransferHost> host;
  StartedNode node;
};

// The joined node leaves, handing its keys back, until the holder took
// them all; the cluster is then as the holder had it.
void leave(StartedNode& node) {
  node.handle.send(node_command::Leave{});
  node.handle.send(node_command::Depart{});
  auto [answer, drained] = make_oneshot<std::vector<ActorKey>>();
  node.handle.send(node_command::AwaitDrained{std::move(answer)});
  run(drained.wait());
}

void stop(StartedNode& node) {
  node.handle.send(node_command::Stop{});
  run(node.task.join());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bench_node_join(benchmark::State& state) {
  Holder& source = holder();
  for (auto _ : state) {
    const uint64_t sent_before = source.node.handle.pool()->stats().bytes_sent;
    const auto start_time = std::chrono::steady_clock::now();
    Joined joined(source);
    state.SetIterationTime(seconds_since(start_time));
    joined_bytes = source.node.handle.pool()->stats().bytes_sent - sent_before;
    leave(joined.node);
    stop(joined.node);
  }
  state.counters["bytes"] = static_cast<double>(joined_bytes.load());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void bench_node_leave(benchmark::State& state) {
  Holder& source = holder();
  for (auto _ : state) {
    Joined joined(source);
    const uint64_t sent_before = joined.node.handle.pool()->stats().bytes_sent;
    const auto start_time = std::chrono::steady_clock::now();
    leave(joined.node);
    state.SetIterationTime(seconds_since(start_time));
    left_bytes = joined.node.handle.pool()->stats().bytes_sent - sent_before;
    stop(joined.node);
  }
  state.counters["bytes"] = static_cast<double>(left_bytes.load());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void bench_plain_bytes(benchmark::State& state, const std::atomic<uint64_t>& moved) {
  auto [dialled, accepted] = socket_pair(workers());
  const Bytes sent(moved.load(), 0x5a);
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
  const auto line = [&](const char* what, const char* node, const char* plain, const std::atomic<uint64_t>& moved) {
    if (!times.ran(node) || !times.ran(plain)) return;
    std::printf("  %s: %.1f MB moved, %.3f\n", what, static_cast<double>(moved.load()) / 1e6,
                times.ratio(plain, node));
  };
  std::printf("\n%zu keys handed off; throughput against plain TCP moving the same bytes (higher is "
              "better; goal at least 0.25):\n",
              kKeys);
  line("to a joining node", "node/join", "plain/join_bytes", joined_bytes);
  line("back from a leaving node", "node/leave", "plain/leave_bytes", left_bytes);
}

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) {
  using namespace quorl;
  benchmark::RegisterBenchmark("node/join", bench_node_join)->UseManualTime()->Iterations(3);
  benchmark::RegisterBenchmark("node/leave", bench_node_leave)->UseManualTime()->Iterations(3);
  benchmark::RegisterBenchmark("plain/join_bytes", bench_plain_bytes, std::cref(joined_bytes))->UseRealTime();
  benchmark::RegisterBenchmark("plain/leave_bytes", bench_plain_bytes, std::cref(left_bytes))->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(print_summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
