// Asks between two nodes in one process, each answered by an echo host on
// the owner's side, against plain TCP moving the same bytes in the same run:
//  - round trip: one ask at a time from the first node to a key the second
//    owns, sent by a coroutine on the worker threads as the baseline's
//    requests are, against a ping-pong of an ask's and an answer's bytes on
//    two sockets; and the same asks sent by a thread outside the workers,
//    which waits for each answer to wake it;
//  - pipelined: 20000 asks with 1000 in flight, against the same bytes
//    written by one task and echoed back while another reads them.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/connection.h"
#include "net/runtime/wake_permit.h"
#include "net/runtime/worker_pool.h"
#include "net/wire/frame.h"
#include "node/runtime/start_node.h"
#include "node/wire/actors_codec.h"
#include "node/wire/replies_codec.h"
#include "loopback.h"
#include "shared_pool.h"
#include "testing/async.h"
#include "ratio_reporter.h"

namespace quorl {
namespace {

using asio::ip::tcp;

// Each node benchmark and its plain counterpart do the same number of exchanges per iteration, so
// the ratio of their iteration times is also the ratio per message.
constexpr size_t kRoundTrips = 500;
constexpr size_t kPipelined = 20000;
constexpr size_t kInFlight = 1000;
constexpr size_t kMessageSize = 64;
const std::string kActor = "bench:Echo";

// Echoes every ask through its node; counts the answers that reach it.
class EchoHost final : public HostBridge {
 public:
  // An ask carries a reply target and gets its own payload back, moved rather than copied; a
  // message without one is dropped. `node` must be set by then, which holds because asks are sent
  // only after both nodes have started.
  void deliver(Command request, std::optional<DirectGrant>) override {
    auto& message = std::get<command::Deliver>(request);
    if (message.reply) node->answer(*message.reply, outcome::Value{std::move(message.message)});
  }
  // The id is ignored and only the total counts. The increment comes before the notify, so a
  // coroutine woken by it finds the new total.
  void answer(uint64_t, Outcome) override {
    answers.fetch_add(1, std::memory_order_release);
    arrived.notify();
  }
  void set_members(std::vector<MemberRow>) override {}
  void learn_type(std::string_view) override {}
  void activate(std::string_view, std::string_view) override {}
  void let_go(std::string_view, std::string_view, Move) override {}
  void cancel(std::string_view, std::string_view, const RequestRef&) override {}
  void evicted() override {}
  void node_failed(std::string) override {}
  void observe(ObserverEvent) override {}
  void log(LogLevel, std::string) override {}
  void store(StoreRequest, StoreCompletion) override {}

  // Empty until RunningPair::start fills it: the host has to exist before its node, since it is
  // passed to start_node.
  std::optional<NodeHandle> node;
  std::atomic<uint64_t> answers{0};
  WakePermit arrived;
};

struct RunningPair {
  RunningPair() {
    NodeConfig first = NodeConfig::make("127.0.0.1:0");
    first.codecs = std::vector<Codec>{};
    a.emplace(start(std::move(first), a_host));
    NodeConfig second = NodeConfig::make("127.0.0.1:0");
    second.codecs = std::vector<Codec>{};
    // Port 0 lets the system choose the port, so the address to join is known only once the first
    // node runs. That fixes the order of the two starts.
    second.seeds = {*a->handle.node().address};
    b.emplace(start(std::move(second), b_host));
    // A key the second node owns.
    for (int i = 0; key.empty(); ++i) {
      const std::string candidate = fmt::format("key-{}", i);
      // Tries key-0, key-1 and so on until one is placed on the second node, so that asks sent
      // through the first have to cross the connection.
      if (owner(candidate) == b->handle.node()) key = candidate;
    }
  }

  ~RunningPair() {
    // Stops the nodes in the reverse of their start order, each one joined before the next is told
    // to stop.
    for (StartedNode* node : {&*b, &*a}) {
      node->handle.send(node_command::Stop{});
      run(node->task.join());
    }
  }

  static StartedNode start(NodeConfig config, const std::shared_ptr<EchoHost>& host) {
    TypeSettings echo;
    echo.name = kActor;
    auto started = testing::run(
        workers(), start_node(NodeStartRequest{std::move(config), {echo}, host, true}));
    host->node = started.value().handle;
    return std::move(started).value();
  }

  // Asks the first node where it places the key, and asks again until it counts both nodes as
  // candidates; an earlier answer could name an owner that changes when the second node joins.
  // Each try needs a new oneshot because the sending end moves into the command.
  std::optional<NodeId> owner(const std::string& candidate) {
    for (;;) {
      auto [answer, answered] = make_oneshot<PlacementAnswer>();
      a->handle.send(node_command::QueryPlacement{std::move(answer), kActor, candidate});
      // The receiver is a parameter, not a capture, so the coroutine's own frame keeps it alive
      // across the wait.
      auto placement = run([](OneshotReceiver<PlacementAnswer> answered)
                               -> asio::awaitable<std::optional<PlacementAnswer>> {
        co_return co_await answered.wait();
      }(std::move(answered)));
      if (placement && placement->candidates.size() == 2) return placement->owner;
    }
  }

  // Returns without waiting. The target names the first node, so the answer comes back to a_host,
  // whose counter is how callers learn of it.
  void ask(int64_t id) const {
    (void)a->handle.send_deliver(kActor, key, Bytes(kMessageSize, 0x5a),
                                 RequestTarget{a->handle.node(), id}, {});
  }

  // The hosts are declared before the nodes and so are destroyed after them.
  std::shared_ptr<EchoHost> a_host = std::make_shared<EchoHost>();
  std::shared_ptr<EchoHost> b_host = std::make_shared<EchoHost>();
  std::optional<StartedNode> a;
  std::optional<StartedNode> b;
  std::string key;
};

// `count` is a total since the host was made, not a number of new answers. The total is read again
// after each wake, as a wake alone does not show that enough have arrived.
asio::awaitable<void> wait_answers(EchoHost& host, uint64_t count) {
  while (host.answers.load(std::memory_order_acquire) < count) co_await host.arrived.wait();
}

// `id` starts at 0 and grows by one per ask, so it doubles as the total to wait for: the first
// iteration ends at 500, and the next one's first ask waits for 501 answers.
asio::awaitable<void> round_trips(const RunningPair& pair, int64_t& id) {
  for (size_t i = 0; i < kRoundTrips; ++i) {
    pair.ask(++id);
    co_await wait_answers(*pair.a_host, static_cast<uint64_t>(id));
  }
}

void bench_node_round_trip(benchmark::State& state) {
  // Made outside the timed loop, so starting the nodes and finding a key are not measured.
  RunningPair pair;
  int64_t id = 0;
  for (auto _ : state) run(round_trips(pair, id));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRoundTrips));
}

void bench_node_round_trip_outside(benchmark::State& state) {
  RunningPair pair;
  int64_t id = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kRoundTrips; ++i) {
      pair.ask(++id);
      // Blocks the benchmark thread once per ask, where bench_node_round_trip blocks once per 500,
      // so the difference is the cost of the handover between threads.
      run(wait_answers(*pair.a_host, static_cast<uint64_t>(id)));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRoundTrips));
}

asio::awaitable<void> pipeline(const RunningPair& pair, int64_t& id) {
  // The host's counter is not reset between iterations, so progress is measured from its value
  // here.
  const uint64_t start = pair.a_host->answers.load(std::memory_order_acquire);
  uint64_t sent = 0;
  while (sent < kPipelined) {
    const uint64_t done = pair.a_host->answers.load(std::memory_order_acquire) - start;
    // Refills the window. The first pass sends 1000 asks; if 3 answers are in at the next wake,
    // asks 1001 to 1003 follow.
    for (; sent < kPipelined && sent < done + kInFlight; ++sent) pair.ask(++id);
    co_await pair.a_host->arrived.wait();
  }
  // Up to 1000 asks may be unanswered when the last is sent. Waiting for them keeps their answers
  // out of the next iteration's count.
  co_await wait_answers(*pair.a_host, start + kPipelined);
}

void bench_node_pipelined(benchmark::State& state) {
  RunningPair pair;
  int64_t id = 0;
  for (auto _ : state) run(pipeline(pair, id));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPipelined));
}

// The bytes an ask and its answer take on the wire: frame headers and
// envelope records around the actors and replies payloads.
size_t wire_size(std::string_view name, uint64_t payload) {
  return kFrameHeaderSize + 5 + name.size() + payload;
}

const NodeId kSomeNode{"127.0.0.1:7000", {}};
// Sized by encoding a sample ask with the node's own codec, so the baseline follows changes to the
// format. kActor must stay defined above, as constants in a file are initialized in order.
const size_t kAskBytes = wire_size(
    "actors", write_actors_envelope(actors::Routed{RoutedRequest{
                  command::Deliver{kActor, "key-0", Bytes(kMessageSize, 0x5a),
                                   RequestTarget{kSomeNode, 1}, {}},
                  kSomeNode, 1}}).size());
const size_t kAnswerBytes =
    wire_size("replies", write_reply(Reply{1, outcome::Value{Bytes(kMessageSize, 0x5a)}}).size());

void bench_plain_round_trip(benchmark::State& state) {
  bench_plain_round_trips(state, workers(), kRoundTrips, kAskBytes, kAnswerBytes);
}

// kInFlight asks written ahead of the answers read.
asio::awaitable<void> write_asks(tcp::socket& socket, size_t count, std::atomic<size_t>& read,
                                 WakePermit& progress) {
  const Bytes ask(kAskBytes, 0x5a);
  // With no answers read, 1000 asks go out and the next waits; each answer read then lets one more
  // through.
  for (size_t sent = 0; sent < count;) {
    while (sent >= read.load(std::memory_order_acquire) + kInFlight) co_await progress.wait();
    co_await asio::async_write(socket, asio::buffer(ask), asio::use_awaitable);
    ++sent;
  }
}

asio::awaitable<void> read_answers(tcp::socket& socket, size_t count, std::atomic<size_t>& read,
                                   WakePermit& progress) {
  Bytes answer(kAnswerBytes);
  for (size_t i = 0; i < count; ++i) {
    // Completes only when the whole buffer is filled, so one completion is one answer however TCP
    // splits the bytes.
    co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
    read.fetch_add(1, std::memory_order_release);
    progress.notify();
  }
}

void bench_plain_pipelined(benchmark::State& state) {
  auto [dialled, accepted] = socket_pair(workers());
  const Task answering = spawn(lane_of(accepted), answer_requests(accepted, kAskBytes, kAnswerBytes));
  for (auto _ : state) {
    std::atomic<size_t> read{0};
    WakePermit progress;
    const Task writing =
        spawn(lane_of(dialled), write_asks(dialled, kPipelined, read, progress));
    run_at(dialled, read_answers(dialled, kPipelined, read, progress));
    // The writer holds references to `read` and `progress`, so it must finish before they go out
    // of scope.
    run(writing.join());
  }
  answering.abort();
  run(answering.join());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPipelined));
}

// Each line depends only on the node benchmark having run; a ratio of 0.00 means that its plain
// counterpart did not, for example because a filter left it out.
void print_summary(const RatioReporter& times) {
  if (times.ran("node/round_trip")) {
    std::printf("\nask round trip against plain TCP (lower is better; goal at most 2):\n  %.2f\n",
                times.ratio("node/round_trip", "plain/round_trip"));
  }
  if (times.ran("node/round_trip_outside")) {
    std::printf("the same, asked from a thread outside the workers:\n  %.2f\n",
                times.ratio("node/round_trip_outside", "plain/round_trip"));
  }
  if (times.ran("node/pipelined")) {
    std::printf("pipelined asks against plain TCP, time (lower is better):\n  %.2f\n",
                times.ratio("node/pipelined", "plain/pipelined"));
  }
}

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) {
  using namespace quorl;
  // Real time is used because the work happens on the worker threads, which the calling thread's
  // CPU time would miss. The names must match those print_summary looks up.
  benchmark::RegisterBenchmark("plain/round_trip", bench_plain_round_trip)->UseRealTime();
  benchmark::RegisterBenchmark("node/round_trip", bench_node_round_trip)->UseRealTime();
  benchmark::RegisterBenchmark("node/round_trip_outside", bench_node_round_trip_outside)->UseRealTime();
  benchmark::RegisterBenchmark("plain/pipelined", bench_plain_pipelined)->UseRealTime();
  benchmark::RegisterBenchmark("node/pipelined", bench_node_pipelined)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(print_summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
