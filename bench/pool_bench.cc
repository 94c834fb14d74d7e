// Envelopes between the pools of two nodes over the loopback, in one
// process, against plain TCP in the same run:
//  - throughput: one node sends a batch of envelopes (4 MiB of payload) to
//    the other, whose node task takes each one from its inbound channel and
//    returns its credit at once, as a node does; the baseline writes the same
//    record bytes on a plain socket with one write and reads them to their
//    end;
//  - round trip: an envelope to the other node, which answers it as its node
//    task would, against a plain ping-pong of the same bytes (frame header
//    and record) between two sockets.
// The nodes run without compression, which mux_bench measures.
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/node_transport.h"
#include "net/runtime/worker_pool.h"
#include "net/wire/frame.h"
#include "loopback.h"
#include "shared_pool.h"
#include "ratio_reporter.h"

namespace quorl {
namespace {

using asio::ip::tcp;

constexpr size_t kBatchBytes = 4 << 20;
constexpr size_t kSizes[] = {64, 4096, 1 << 20};
constexpr size_t kRoundTrips = 1000;
constexpr size_t kPingSize = 64;
constexpr std::string_view kName = "actors";

asio::awaitable<std::unique_ptr<NodeTransport>> start_node(TransportOptions options) {
  auto started = co_await start_node_transport(std::move(options));
  co_return std::make_unique<NodeTransport>(std::move(started).value());
}

// A node's transport on the loopback, without compression.
std::unique_ptr<NodeTransport> node() {
  TransportOptions options;
  options.bind = "127.0.0.1:0";
  options.config.codecs = {};
  return run(start_node(std::move(options)));
}

// Two nodes, the first connected to the second.
struct Pair {
  Pair() : sender(node()), receiver(node()) {
    (void)Pool::send(sender->context, *receiver->context.self.address, kName, Bytes{1});
    run(take(receiver->inbound, 1));
  }

  std::unique_ptr<NodeTransport> sender;
  std::unique_ptr<NodeTransport> receiver;
};

// The sending node's task: it sends the whole batch in one turn.
asio::awaitable<void> send_batch(const NodeContext& node, NodeId to, ByteView payload, size_t count) {
  for (size_t i = 0; i < count; ++i) (void)Pool::send(node, to, kName, payload);
  co_return;
}

void bench_pool(benchmark::State& state, size_t size) {
  Pair pair;
  const size_t count = kBatchBytes / size;
  const Bytes payload(size, 0x5a);
  const NodeId to = pair.receiver->context.self;
  for (auto _ : state) {
    run(send_batch(pair.sender->context, to, payload, count));
    benchmark::DoNotOptimize(run(take(pair.receiver->inbound, count)));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
}

// The answering node's task: every envelope goes back to its sender.
asio::awaitable<void> answer_all(NodeTransport& node) {
  for (;;) {
    std::optional<InboxEvent> event = co_await node.inbound.recv();
    Received& received = std::get<Received>(*event);
    received.connection->release(received.stream, received.credit);
    (void)Pool::send(node.context, received.connection->peer(), "replies", received.payload);
  }
}

asio::awaitable<void> ping_pong(NodeTransport& node, NodeId to, size_t count) {
  const Bytes ping(kPingSize, 0x5a);
  for (size_t i = 0; i < count; ++i) {
    (void)Pool::send(node.context, to, kName, ping);
    co_await take(node.inbound, 1);
  }
}

void bench_pool_round_trip(benchmark::State& state) {
  Pair pair;
  const Task answering = spawn(workers().context(), answer_all(*pair.receiver));
  for (auto _ : state) run(ping_pong(*pair.sender, pair.receiver->context.self, kRoundTrips));
  answering.abort();
  run(answering.join());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRoundTrips));
}

// The bytes one envelope takes on the wire: a frame header and its record.
constexpr size_t kPingWireSize = kFrameHeaderSize + 5 + kName.size() + kPingSize;

asio::awaitable<void> echo_all(tcp::socket& socket) {
  Bytes message(kPingWireSize);
  for (;;) {
    co_await asio::async_read(socket, asio::buffer(message), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(message), asio::use_awaitable);
  }
}

asio::awaitable<void> plain_ping_pong(tcp::socket& socket, size_t count) {
  Bytes message(kPingWireSize, 0x5a);
  for (size_t i = 0; i < count; ++i) {
    co_await asio::async_write(socket, asio::buffer(message), asio::use_awaitable);
    co_await asio::async_read(socket, asio::buffer(message), asio::use_awaitable);
  }
}

void bench_plain_round_trip(benchmark::State& state) {
  auto [dialled, accepted] = socket_pair(workers());
  const Task echoing = spawn(lane_of(accepted), echo_all(accepted));
  for (auto _ : state) run_at(dialled, plain_ping_pong(dialled, kRoundTrips));
  echoing.abort();
  run(echoing.join());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRoundTrips));
}

void print_summary(const RatioReporter& times) {
  std::printf("\npool throughput against the same bytes on plain TCP (higher is better):\n");
  for (const size_t size : kSizes) {
    const std::string pool = fmt::format("pool/{}", size);
    if (times.ran(pool)) {
      std::printf("  %-22s %.2f\n", pool.c_str(), times.ratio(fmt::format("plain/{}", size), pool));
    }
  }
  if (times.ran("pool/round_trip")) {
    std::printf("pool round trip against a plain TCP ping-pong (lower is better):\n  %-22s %.2f\n",
                "pool/round_trip", times.ratio("pool/round_trip", "plain/round_trip"));
  }
}

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) {
  using namespace quorl;
  for (const size_t size : kSizes) {
    benchmark::RegisterBenchmark(fmt::format("plain/{}", size).c_str(), [size](benchmark::State& state) {
      bench_plain_batch(state, workers(), kBatchBytes, kName, size);
    })->UseRealTime();
    benchmark::RegisterBenchmark(fmt::format("pool/{}", size).c_str(), [size](benchmark::State& state) {
      bench_pool(state, size);
    })->UseRealTime();
  }
  benchmark::RegisterBenchmark("plain/round_trip", bench_plain_round_trip)->UseRealTime();
  benchmark::RegisterBenchmark("pool/round_trip", bench_pool_round_trip)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(print_summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
