// Replicated writes on three nodes in one process, over loopback, against
// plain TCP in the same run:
//  - write latency: one "majority" write at a time from a key's owner, asked
//    by a coroutine on the owner's lane as the baseline's requests are,
//    against a ping-pong of a write's Accept and its Accepted bytes on two
//    sockets (one round trip); and the same writes asked by a thread outside
//    the workers, which waits for each answer (awaited on the owner's lane)
//    to wake it;
//  - throughput: 1000 keys, each activated on its owner, written all at
//    once; the rate is writes per second, against the same number of round
//    trips pipelined on two sockets.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "net/connection.h"
#include "net/runtime/worker_pool.h"
#include "net/wire/frame.h"
#include "node/runtime/start_node.h"
#include "node/wire/replication_codec.h"
#include "loopback.h"
#include "shared_pool.h"
#include "quiet_host.h"
#include "ratio_reporter.h"
#include "testing/async.h"

namespace quorl {
namespace {

using asio::ip::tcp;

constexpr size_t kWrites = 200;
constexpr size_t kKeys = 1000;
constexpr size_t kValueSize = 64;
const std::string kActor = "bench:Account";

PageMap value_state(uint64_t value) {
  Bytes bytes(kValueSize, 0x5a);
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return {{".", std::move(bytes)}};
}

template <class T>
asio::awaitable<std::optional<T>> answer_of(OneshotReceiver<T> receiver) {
  co_return co_await receiver.wait();
}

// Waits for every answer, in order; how many were successes.
asio::awaitable<size_t> all_saved(std::vector<OneshotReceiver<WriteAnswer>> receivers) {
  size_t saved = 0;
  for (auto& receiver : receivers) {
    const auto answer = co_await receiver.wait();
    saved += answer && answer->ok();
  }
  co_return saved;
}

// Runs `body` on a strand of `lane` and returns its result.
template <class T>
T run_in(asio::io_context& lane, asio::awaitable<T> body) {
  std::optional<T> value;
  asio::co_spawn(asio::make_strand(lane),
                 [](asio::awaitable<T> body, std::optional<T>& value) -> asio::awaitable<void> {
                   value.emplace(co_await std::move(body));
                 }(std::move(body), value),
                 asio::use_future)
      .get();
  return std::move(*value);
}

// Three nodes, each on a lane of the shared pool; a task that waits on a
// node's answers runs on that node's lane, as the tasks carrying a Python
// system's calls do.
struct Cluster {
  Cluster() {
    for (size_t i = 0; i < 3; ++i) {
      NodeConfig config = NodeConfig::make("127.0.0.1:0");
      config.codecs = std::vector<Codec>{};
      if (!nodes.empty()) config.seeds = {*nodes[0].handle.node().address};
      TypeSettings account;
      account.name = kActor;
      asio::io_context& lane = workers().context();
      auto started = run_in(lane, start_node(NodeStartRequest{std::move(config), {account},
                                                              std::make_shared<QuietHost>(), true}));
      nodes.push_back(std::move(started).value());
      lanes.push_back(&lane);
    }
    // Every node places every key on all three, with no handoff left.
    for (size_t i = 0; i < 3; ++i) {
      while (placement(i, "key-0").candidates.size() != 3) {
      }
    }
  }

  ~Cluster() {
    for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
      node->handle.send(node_command::Stop{});
      run(node->task.join());
    }
  }

  PlacementAnswer placement(size_t node, const std::string& key) {
    auto [answer, answered] = make_oneshot<PlacementAnswer>();
    nodes[node].handle.send(node_command::QueryPlacement{std::move(answer), kActor, key});
    return run(answer_of(std::move(answered))).value_or(PlacementAnswer{});
  }

  size_t owner_of(const std::string& key) {
    for (;;) {
      const PlacementAnswer answer = placement(0, key);
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (answer.owner == nodes[i].handle.node()) return i;
      }
    }
  }

  // Activates the key on its owner; the owner and the token.
  std::pair<size_t, uint64_t> activate(const std::string& key) {
    const size_t owner = owner_of(key);
    for (;;) {
      auto [answer, answered] = make_oneshot<ActivationAnswer>();
      nodes[owner].handle.send(node_command::ActivateKey{std::move(answer), kActor, key, value_state(0)});
      const auto activation = run(answer_of(std::move(answered)));
      if (activation && std::holds_alternative<activation::Activated>(*activation)) {
        return {owner, std::get<activation::Activated>(*activation).token};
      }
    }
  }

  OneshotReceiver<WriteAnswer> write(size_t node, const std::string& key, uint64_t token, uint64_t value) {
    auto [answer, answered] = make_oneshot<WriteAnswer>();
    nodes[node].handle.send(node_command::WriteState{true, std::move(answer), value_state(value), token, kActor, key});
    return std::move(answered);
  }

  std::vector<StartedNode> nodes;
  std::vector<asio::io_context*> lanes;
};

Cluster& cluster() {
  static Cluster running;
  return running;
}

// kWrites writes one at a time; how many were saved.
asio::awaitable<size_t> write_one_by_one(Cluster& nodes, size_t owner, uint64_t token, uint64_t& value) {
  size_t saved = 0;
  for (size_t i = 0; i < kWrites; ++i) {
    const auto answer = co_await nodes.write(owner, "latency", token, ++value).wait();
    saved += answer && answer->ok();
  }
  co_return saved;
}

void bench_node_write(benchmark::State& state) {
  Cluster& nodes = cluster();
  const auto [owner, token] = nodes.activate("latency");
  uint64_t value = 0;
  for (auto _ : state) {
    if (run_in(*nodes.lanes[owner], write_one_by_one(nodes, owner, token, value)) != kWrites) {
      state.SkipWithError("a write failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWrites));
}

void bench_node_write_outside(benchmark::State& state) {
  Cluster& nodes = cluster();
  const auto [owner, token] = nodes.activate("latency");
  uint64_t value = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kWrites; ++i) {
      std::vector<OneshotReceiver<WriteAnswer>> one;
      one.push_back(nodes.write(owner, "latency", token, ++value));
      if (run_in(*nodes.lanes[owner], all_saved(std::move(one))) != 1) {
        state.SkipWithError("a write failed");
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWrites));
}

void bench_node_writes_at_once(benchmark::State& state) {
  Cluster& nodes = cluster();
  std::vector<std::pair<std::string, std::pair<size_t, uint64_t>>> keys;
  for (size_t i = 0; i < kKeys; ++i) {
    std::string key = fmt::format("key-{}", i);
    keys.emplace_back(key, nodes.activate(key));
  }
  uint64_t value = 0;
  for (auto _ : state) {
    ++value;
    std::vector<OneshotReceiver<WriteAnswer>> answers;
    answers.reserve(kKeys);
    for (const auto& [key, activation] : keys) {
      answers.push_back(nodes.write(activation.first, key, activation.second, value));
    }
    if (run(all_saved(std::move(answers))) != kKeys) state.SkipWithError("a write failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

// A write's request and answer as the wire carries them.
size_t wire_size(std::string_view name, uint64_t payload) { return kFrameHeaderSize + 5 + name.size() + payload; }

const NodeId kSomeNode{"127.0.0.1:7000", {}};
const Stamp kSomeStamp{Epoch{1, kSomeNode}, 2};
const size_t kAcceptBytes = wire_size(
    "replication", write_replication_message(ReplicaRequest(Accept{
                       kActor, "key-0", kSomeStamp, kSomeStamp, 0, true, value_state(1), {}}))
                       .size());
const size_t kAcceptedBytes = wire_size(
    "replication",
    write_replication_message(ReplicaAnswer(Accepted{kActor, "key-0", kSomeStamp, kSomeNode, false})).size());

void bench_plain_round_trip(benchmark::State& state) {
  bench_plain_round_trips(state, workers(), kWrites, kAcceptBytes, kAcceptedBytes);
}

// kKeys requests written at once while their answers are read.
void bench_plain_at_once(benchmark::State& state) {
  auto [dialled, accepted] = socket_pair(workers());
  const Task answering = spawn(lane_of(accepted), answer_requests(accepted, kAcceptBytes, kAcceptedBytes));
  const Bytes requests(kAcceptBytes * kKeys, 0x5a);
  Bytes answers(kAcceptedBytes * kKeys);
  for (auto _ : state) {
    auto writing = asio::co_spawn(asio::make_strand(lane_of(dialled)), write_batch(dialled, requests),
                                  asio::use_future);
    run_at(dialled, read_batch(dialled, answers));
    writing.get();
  }
  answering.abort();
  run(answering.join());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void print_summary(const RatioReporter& times) {
  if (times.ran("node/write")) {
    std::printf("\nmajority write on three nodes against one plain TCP round trip "
                "(lower is better; goal at most 2.5):\n  %.2f\n",
                times.ratio("node/write", "plain/round_trip"));
  }
  if (times.ran("node/write_outside")) {
    std::printf("the same, asked from a thread outside the workers:\n  %.2f\n",
                times.ratio("node/write_outside", "plain/round_trip"));
  }
  if (times.ran("node/writes_at_once")) {
    std::printf("1000 keys written at once against 1000 round trips pipelined on plain TCP, time:\n"
                "  %.2f\n",
                times.ratio("node/writes_at_once", "plain/at_once"));
  }
}

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) {
  using namespace quorl;
  benchmark::RegisterBenchmark("plain/round_trip", bench_plain_round_trip)->UseRealTime();
  benchmark::RegisterBenchmark("node/write", bench_node_write)->UseRealTime();
  benchmark::RegisterBenchmark("node/write_outside", bench_node_write_outside)->UseRealTime();
  benchmark::RegisterBenchmark("plain/at_once", bench_plain_at_once)->UseRealTime();
  benchmark::RegisterBenchmark("node/writes_at_once", bench_node_writes_at_once)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(print_summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
