// Envelopes through a started connection pair over the loopback, per
// envelope size, against a baseline measured in the same run: the same
// record bytes written with one write on a plain socket pair and read to
// their end. Each iteration moves a batch of about 1 MiB of payload; the
// receiving side takes every envelope from its inbound channel and returns
// its credit at once, as a node does.
#include <cstdio>
#include <future>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "net/connection.h"
#include "net/runtime/worker_pool.h"
#include "ratio_reporter.h"

namespace quorl {
namespace {

using asio::ip::tcp;

constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kSizes[] = {64, 4096, 65536};
constexpr std::string_view kName = "actors";

std::shared_ptr<WorkerPool> pool() {
  static std::shared_ptr<WorkerPool> pool = std::move(WorkerPool::start(2)).value();
  return pool;
}

template <class T>
T run(asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(pool()->context()), std::move(body), asio::use_future).get();
}

std::pair<tcp::socket, tcp::socket> socket_pair() {
  tcp::acceptor acceptor(pool()->context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket dialled(pool()->context());
  dialled.connect(acceptor.local_endpoint());
  dialled.set_option(tcp::no_delay(true));
  tcp::socket accepted = acceptor.accept();
  accepted.set_option(tcp::no_delay(true));
  return {std::move(dialled), std::move(accepted)};
}

asio::awaitable<size_t> take(Receiver<InboxEvent>& inbox, size_t count) {
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    std::optional<InboxEvent> event = co_await inbox.recv();
    Received& received = std::get<Received>(*event);
    received.connection->release(received.stream, received.credit);
    bytes += received.payload.size();
  }
  co_return bytes;
}

void bench_connection(benchmark::State& state, size_t size) {
  auto [dialled, accepted] = socket_pair();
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

asio::awaitable<void> write_batch(tcp::socket& socket, const Bytes& batch) {
  co_await asio::async_write(socket, asio::buffer(batch), asio::use_awaitable);
}

asio::awaitable<void> read_batch(tcp::socket& socket, Bytes& batch) {
  co_await asio::async_read(socket, asio::buffer(batch), asio::use_awaitable);
}

void bench_plain(benchmark::State& state, size_t size) {
  auto [dialled, accepted] = socket_pair();
  const size_t count = kBatchBytes / size;
  Bytes record;
  record.resize(5 + kName.size() + size, 0x5a);
  Bytes batch;
  for (size_t i = 0; i < count; ++i) batch.insert(batch.end(), record.begin(), record.end());
  Bytes received(batch.size());
  for (auto _ : state) {
    auto writing = asio::co_spawn(asio::make_strand(pool()->context()), write_batch(dialled, batch),
                                  asio::use_future);
    run(read_batch(accepted, received));
    writing.get();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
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
                                 [size](benchmark::State& state) { bench_plain(state, size); })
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
