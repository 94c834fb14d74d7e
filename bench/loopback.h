// What the benchmarks that move envelopes over the loopback share: running a
// coroutine on the worker pool, a connected pair of sockets, the node task's
// loop that takes envelopes and returns their credit, and the baseline: the
// same record bytes written with one write on a plain socket and read to
// their end.
#pragma once

#include <future>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "core/base/bytes.h"
#include "net/inbox_event.h"
#include "net/runtime/channel.h"
#include "net/runtime/task.h"
#include "net/runtime/worker_pool.h"

namespace quorl {

// Runs `body` on a strand of `workers` and returns its result.
template <class T>
T run_on(WorkerPool& workers, asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(workers.context()), std::move(body), asio::use_future).get();
}

// The lane a socket runs on: the coroutines that use it run there too, as a
// connection's tasks run on their node's lane.
inline asio::io_context& lane_of(asio::ip::tcp::socket& socket) {
  return context_of(socket.get_executor());
}

// Runs `body` on a strand of the lane of `socket` and returns its result.
template <class T>
T run_at(asio::ip::tcp::socket& socket, asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(lane_of(socket)), std::move(body), asio::use_future).get();
}

// Two connected loopback sockets, without Nagle's delay, each on a lane of
// its own, as two nodes are.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> socket_pair(WorkerPool& workers) {
  using asio::ip::tcp;
  asio::io_context& dialling = workers.context();
  tcp::acceptor acceptor(workers.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket dialled(dialling);
  dialled.connect(acceptor.local_endpoint());
  dialled.set_option(tcp::no_delay(true));
  tcp::socket accepted = acceptor.accept();
  accepted.set_option(tcp::no_delay(true));
  return {std::move(dialled), std::move(accepted)};
}

// Takes `count` envelopes as the node task does, returning each credit at
// once; returns the bytes of their payloads.
inline asio::awaitable<size_t> take(Receiver<InboxEvent>& inbox, size_t count) {
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    std::optional<InboxEvent> event = co_await inbox.recv();
    Received& received = std::get<Received>(*event);
    received.connection->release(received.stream, received.credit);
    bytes += received.payload.size();
  }
  co_return bytes;
}

inline asio::awaitable<void> write_batch(asio::ip::tcp::socket& socket, const Bytes& batch) {
  co_await asio::async_write(socket, asio::buffer(batch), asio::use_awaitable);
}

inline asio::awaitable<void> read_batch(asio::ip::tcp::socket& socket, Bytes& batch) {
  co_await asio::async_read(socket, asio::buffer(batch), asio::use_awaitable);
}

// The baseline of a batch of `batch_bytes` of payload in envelopes of `size`
// bytes named `name`: their record bytes over a plain socket pair.
inline void bench_plain_batch(benchmark::State& state, WorkerPool& workers, size_t batch_bytes,
                              std::string_view name, size_t size) {
  auto [dialled, accepted] = socket_pair(workers);
  const size_t count = batch_bytes / size;
  const Bytes record(5 + name.size() + size, 0x5a);
  Bytes batch;
  for (size_t i = 0; i < count; ++i) batch.insert(batch.end(), record.begin(), record.end());
  Bytes received(batch.size());
  for (auto _ : state) {
    auto writing = asio::co_spawn(asio::make_strand(lane_of(dialled)), write_batch(dialled, batch),
                                  asio::use_future);
    run_at(accepted, read_batch(accepted, received));
    writing.get();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
}

// Answers every request of `request_size` bytes with `answer_size` bytes,
// until the socket closes or the task is aborted.
inline asio::awaitable<void> answer_requests(asio::ip::tcp::socket& socket, size_t request_size,
                                             size_t answer_size) {
  Bytes request(request_size);
  const Bytes answer(answer_size, 0x5a);
  for (;;) {
    co_await asio::async_read(socket, asio::buffer(request), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
  }
}

inline asio::awaitable<void> request_round_trips(asio::ip::tcp::socket& socket, size_t count,
                                                 size_t request_size, size_t answer_size) {
  const Bytes request(request_size, 0x5a);
  Bytes answer(answer_size);
  for (size_t i = 0; i < count; ++i) {
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
  }
}

// The baseline of `count` round trips, one at a time, each a request of
// `request_size` bytes answered with `answer_size` bytes on a plain socket
// pair.
inline void bench_plain_round_trips(benchmark::State& state, WorkerPool& workers, size_t count,
                                    size_t request_size, size_t answer_size) {
  auto [dialled, accepted] = socket_pair(workers);
  const Task answering = spawn(lane_of(accepted), answer_requests(accepted, request_size, answer_size));
  for (auto _ : state) run_at(dialled, request_round_trips(dialled, count, request_size, answer_size));
  answering.abort();
  run_on(workers, answering.join());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

}  // namespace quorl
