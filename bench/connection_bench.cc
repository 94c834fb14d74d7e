// Envelopes through a started connection pair over the loopback, per
// envelope size, against a baseline measured in the same run: the same
// record bytes written with one write on a plain socket pair and read to
// their end. Each iteration moves a batch of about 1 MiB of payload; the
// receiving side takes every envelope from its inbound channel and returns
// its credit at once, as a node does.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "net/connection.h"
#include "net/runtime/worker_pool.h"
#include "loopback.h"
#include "ratio_reporter.h"

namespace quorl {
namespace {

constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kSizes[] = {64, 4096, 65536};
constexpr std::string_view kName = "actors";

std::shared_ptr<WorkerPool> pool() {
  static std::shared_ptr<WorkerPool> pool = std::move(WorkerPool::start(2)).value();
  return pool;
}

template <class T>
T run(asio::awaitable<T> body) {
  return run_on(*pool(), std::move(body));
}

void bench_connection(benchmark::State& state, size_t size) {
  auto [dialled, accepted] = socket_pair(*pool());
  TransportSettings settings;
  auto stats = std::make_shared<TransportStats>();
  auto [sender_a, inbox_a] = make_channel<InboxEvent>();
  auto [sender_b, inbox_b] = make_channel<InboxEvent>();
  auto a = Connection::start(ConnectionParts(ByteStream(std::move(dialled)), settings, stats), {}, sender_a);
  auto b = Connection::start(ConnectionParts(ByteStream(std::move(accepted)), settings, stats), {}, sender_b);
  const size_t count = kBatchBytes / size;
  const Bytes payload(size, 0x5a);
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) a->send_envelope(kName, payload);
    benchmark::DoNotOptimize(run(take(inbox_b, count)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
  a->mark_closed();
  b->mark_closed();
}

void print_summary(const RatioReporter& times) {
  std::printf("\nconnection throughput against the same bytes on a plain socket (higher is better):\n");
  for (const size_t size : kSizes) {
    const std::string connection = fmt::format("connection/{}", size);
    if (times.ran(connection)) {
      std::printf("  %-18s %.2f\n", connection.c_str(), times.ratio(fmt::format("plain/{}", size), connection));
    }
  }
}

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) {
  using namespace quorl;
  for (const size_t size : kSizes) {
    benchmark::RegisterBenchmark(fmt::format("plain/{}", size).c_str(),
                                 [size](benchmark::State& state) { bench_plain_batch(state, *pool(), kBatchBytes, kName, size); })
        ->UseRealTime();
    benchmark::RegisterBenchmark(fmt::format("connection/{}", size).c_str(),
                                 [size](benchmark::State& state) { bench_connection(state, size); })
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(print_summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
