#include "node/runtime/node_task.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/xorshift.h"
#include "core/placement/ring_queue.h"
#include "net/connection.h"
#include "net/runtime/alarm.h"
#include "net/runtime/blocking_pool.h"
#include "net/runtime/doorbell.h"
#include "net/runtime/lane_idle.h"
#include "net/runtime/os_random.h"
#include "node/membership/membership_clock.h"
#include "node/wire/replication_codec.h"

namespace quorl {
namespace {

enum Source : size_t {
  kInbound,
  kHeartbeat,
  kGraft,
  kShuffle,
  kAntiEntropy,
  kDeadline,
  kCommand,
  kSourceCount,
};

// The four periods, each due at its next instant; ticks missed while the
// task was busy follow one another until the timer has caught up.
struct Periods {
  Periods(const MembershipTimings& timings, SteadyInstant start)
      : every{timings.heartbeat, timings.graft_after, timings.shuffle_every,
              timings.anti_entropy},
        due{start, start, start, start} {}

  bool take(size_t index, SteadyInstant now) {
    if (due[index] > now) return false;
    due[index] = instant_after(due[index], every[index]);
    return true;
  }

  SteadyInstant earliest() const { return *std::min_element(due.begin(), due.end()); }

  std::array<Duration, 4> every;
  std::array<SteadyInstant, 4> due;
};

// What one turn did.
enum class Turn { kIdle, kHandled, kStop, kClosed };

// The most inbound envelopes one turn takes.
constexpr size_t kInboundPerTurn = 256;

// A replication envelope of this many bytes or more (a part of a handoff
// stream, a large state) is decoded on a thread apart: meanwhile the
// connections of the node's lane keep reading and return its credit, so
// the peer sends on while this node decodes. Smaller ones are not worth
// the hand-off.
constexpr size_t kDecodeApartBytes = 64 * 1024;

// How many such envelopes may be taken to decode apart ahead of the one the
// node takes in: the next parts of a stream are decoded while the node takes
// in the one before them, not after it.
constexpr size_t kDecodingApart = 2;

// The longest the lane's other tasks wait for the node's turns: once its
// turns took this long since they last ran (one long turn, or a run of
// short ones), they run before the next turn.
constexpr std::chrono::microseconds kLaneWait{500};

class NodeLoop {
 public:
  NodeLoop(NodeRun& run, const asio::any_io_executor& executor)
      : run_(run),
        node_(*run.node),
        doorbell_(executor, run.wake),
        alarm_(executor, run.wake),
        clock_(SteadyClock::now()),
        now_(clock_.start()),
        last_turn_(now_),
        lane_ran_(now_),
        stale_after_(to_steady(run.context.pool->config().limits.ping_after)),
        periods_(run.timings, clock_.start()),
        picks_(Xorshift64::seeded(random_u64())),
        executor_(executor) {}

  asio::awaitable<void> run() {
    node_.membership().start();
    node_.membership().mark_changed();
    pump();
    for (;;) {
      // The turn looks at every source that a stored wake may announce.
      run_.wake.clear();
      // An envelope taken to decode apart while the one before it was
      // dispatched goes before every envelope that came after it.
      if (!apart_.empty()) {
        read_clock();
        co_await dispatch_apart();
        pump();
        if (lane_waited()) co_await let_lane_run();
        continue;
      }
      const std::optional<SteadyInstant> deadline = node_.next_deadline();
      switch (turn(deadline)) {
        case Turn::kHandled:
          if (!apart_.empty()) co_await dispatch_apart();
          pump();
          // Once the connections on the node's lane waited kLaneWait, they
          // run before the next turn: a peer's credit and what the turns
          // queued go out now, not once the node has nothing left to do (a
          // burst of a thousand asks would leave only after the last was
          // routed, and its peer would take none of them until then).
          // Short turns within that follow one another, so that what they
          // send goes out together.
          if (lane_waited()) co_await let_lane_run();
          continue;
        case Turn::kIdle:
          // What the turns queued goes out now, before the node arms its
          // alarm and parks: a timer's system call would come first.
          if (LaneIdle* lane = LaneIdle::here()) lane->run();
          lane_ran_ = SteadyClock::now();
          alarm_.ring_by(deadline ? std::min(*deadline, periods_.earliest()) : periods_.earliest());
          co_await doorbell_.wait();
          continue;
        case Turn::kStop: {
          pump();
          // What the peers took nothing more of is lost: the log says so.
          const uint64_t unsent = co_await run_.context.stop(run_.close_wait);
          if (unsent > 0) {
            node_.host().log(LogLevel::kWarning,
                             fmt::format("{} stopped with {} bytes of messages to its peers unsent, which they did "
                                         "not take within {:g} s",
                                         log_name(node_.self()), unsent, run_.close_wait.as_seconds()));
          }
          co_return;
        }
        case Turn::kClosed:
          co_return;
      }
    }
  }

 private:
  double seconds(SteadyInstant instant) const { return clock_.seconds_at(instant); }

  // After an event, at the time of that event's turn.
  void pump() { node_.pump(run_.context, run_.members, run_.join, now_); }

  // Whether the lane's other tasks waited kLaneWait for the node's turns.
  bool lane_waited() const { return SteadyClock::now() - lane_ran_ >= kLaneWait; }

  // Lets the lane's other tasks run before the next turn. The connections'
  // flushes wait for the lane to be idle, which a busy node may put off:
  // they go first.
  asio::awaitable<void> let_lane_run() {
    lane_ran_ = SteadyClock::now();
    if (LaneIdle* lane = LaneIdle::here()) lane->run();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  // One reading of the clock serves a whole turn and its pump. A turn that
  // comes a connection's ping_after or more after the last one follows a
  // stop of the process: the connections whose watchdog ran out meanwhile,
  // which their peers have closed, go before anything is sent on them. The
  // node hears of every turn before it handles anything (Node::turn).
  void read_clock() {
    now_ = SteadyClock::now();
    if (now_ - last_turn_ >= stale_after_) run_.context.pool->drop_stale_connections(last_turn_, now_);
    last_turn_ = now_;
    node_.turn(run_.context, now_, seconds(now_));
  }

  Turn turn(const std::optional<SteadyInstant>& deadline) {
    read_clock();
    const SteadyInstant now = now_;
    const size_t first = picks_.pick(kSourceCount);
    for (size_t step = 0; step < kSourceCount; ++step) {
      const Turn done = try_source((first + step) % kSourceCount, deadline, now);
      if (done != Turn::kIdle) return done;
    }
    // While the task runs it holds a sender of each channel, so neither is
    // seen closed; should one be, the task ends without a further pump.
    if (run_.inbound.closed() || run_.commands.closed()) return Turn::kClosed;
    return Turn::kIdle;
  }

  Turn try_source(size_t source, const std::optional<SteadyInstant>& deadline, SteadyInstant now) {
    switch (source) {
      case kInbound: {
        // The envelopes that are ready, up to a bound, make one turn: what
        // they change is taken up once, by the turn's pump, however many
        // members they added. An envelope to decode apart ends the
        // intake, so that the envelopes after it are taken after it.
        // The channel's envelopes are taken a burst at a time, at the
        // cost of one lock, and handled in order.
        if (inbox_.empty()) run_.inbound.take_all(inbox_);
        if (inbox_.empty()) return Turn::kIdle;
        for (size_t taken = 1; !inbox_.empty(); ++taken) {
          InboxEvent event = inbox_.pop_front();
          if (take_apart(event, now)) break;
          inbound(std::move(event), now);
          if (taken == kInboundPerTurn) break;
          if (inbox_.empty()) run_.inbound.take_all(inbox_);
        }
        return Turn::kHandled;
      }
      case kHeartbeat:
        if (!periods_.take(0, now)) return Turn::kIdle;
        node_.membership().heartbeat(seconds(now));
        node_.membership().expire(seconds(now));
        return Turn::kHandled;
      case kGraft:
        if (!periods_.take(1, now)) return Turn::kIdle;
        node_.membership().graft_tick(seconds(now));
        return Turn::kHandled;
      case kShuffle:
        if (!periods_.take(2, now)) return Turn::kIdle;
        node_.membership().shuffle(seconds(now));
        return Turn::kHandled;
      case kAntiEntropy:
        if (!periods_.take(3, now)) return Turn::kIdle;
        node_.membership().anti_entropy();
        return Turn::kHandled;
      case kDeadline:
        if (!deadline || *deadline > now) return Turn::kIdle;
        node_.tick(run_.context, now);
        return Turn::kHandled;
      case kCommand: {
        // One command a turn, as ever; the commands are taken from the
        // channel a burst at a time.
        if (commands_.empty()) run_.commands.take_all(commands_);
        if (commands_.empty()) return Turn::kIdle;
        return node_.handle_command(run_.context, commands_.pop_front(), now, seconds(now))
                   ? Turn::kHandled
                   : Turn::kStop;
      }
      default:
        return Turn::kIdle;
    }
  }

  void inbound(InboxEvent event, SteadyInstant instant) {
    const double now = seconds(instant);
    std::visit(
        [this, instant, now](auto& item) {
          using Item = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<Item, Received>) {
            // The credit goes back first: until then the peer's window on
            // the stream stays that much smaller.
            item.connection->release(item.stream, item.credit);
            node_.membership().heard_from(item.connection->peer(), now);
            node_.dispatch_inbound(run_.context, item.name, item.payload, instant, now,
                                   &item.connection->peer());
          } else if constexpr (std::is_same_v<Item, Local>) {
            node_.dispatch_inbound(run_.context, item.name, item.payload, instant, now, nullptr);
          } else if constexpr (std::is_same_v<Item, DialRefused>) {
            refused(item);
          } else {
            unreached(item);
          }
        },
        event);
  }

  // Starts to decode a large replication envelope apart, after its credit
  // went back; false for any other event.
  bool take_apart(InboxEvent& event, SteadyInstant instant) {
    auto* received = std::get_if<Received>(&event);
    if (received == nullptr || received->name != "replication" ||
        received->payload.size() < kDecodeApartBytes) {
      return false;
    }
    received->connection->release(received->stream, received->credit);
    node_.membership().heard_from(received->connection->peer(), seconds(instant));
    const size_t size = received->payload.size();
    auto [decoded, reading] = make_oneshot<MsgResult<ReplicationMessage>>();
    asio::use_service<BlockingPool>(context_of(executor_))
        .submit([payload = std::move(received->payload), decoded = std::move(decoded)]() mutable {
          std::move(decoded).send(read_replication_message(payload));
        });
    apart_.push_back({std::move(received->connection), size, std::move(reading)});
    return true;
  }

  // While fewer than kDecodingApart envelopes wait, takes the next inbound
  // event when it is a large replication envelope, which starts to decode
  // now. Any other event stays first in `inbox_`, before the channel's, and
  // the envelopes after it stay behind it: the order holds.
  void take_next_apart() {
    while (apart_.size() < kDecodingApart) {
      if (inbox_.empty()) run_.inbound.take_all(inbox_);
      if (inbox_.empty() || !take_apart(inbox_[0], now_)) return;
      inbox_.pop_front();
    }
  }

  asio::awaitable<void> dispatch_apart() {
    take_next_apart();
    Apart apart = std::move(apart_.front());
    apart_.pop_front();
    std::optional<MsgResult<ReplicationMessage>> read = co_await apart.read.wait();
    if (!read) throw std::system_error(asio::error::operation_aborted);
    // The next envelope decodes while this one is taken in.
    take_next_apart();
    node_.dispatch_read_replication(std::move(*read), apart.size, now_, &apart.connection->peer());
  }

  // A seed refused this node's hello: the start fails with the refusal,
  // unless the seed was this node itself under another spelling.
  void refused(const DialRefused& refusal) {
    if (!run_.join) return;
    if (!node_.membership().seed_refused(refusal.address, refusal.reason)) return;
    (void)std::move(*run_.join).send(fail(refusal.text()));
    run_.join.reset();
  }

  // A seed could not be reached while the start waits for the join: the
  // program's log tells why the start has not returned. The dials to an
  // address follow its redial delay, so this comes once per delay at most.
  void unreached(const DialFailed& failure) {
    if (!run_.join) return;
    node_.host().log(LogLevel::kWarning,
                     fmt::format("could not reach seed {}: {}; still trying to join",
                                 failure.address, failure.reason));
  }

  NodeRun& run_;
  Node& node_;
  // Where the task waits for its permit.
  Doorbell doorbell_;
  // Wakes the task when its next period or deadline is due.
  Alarm alarm_;
  MembershipClock clock_;
  // The clock as the current turn read it, and as the turn before did.
  SteadyInstant now_;
  SteadyInstant last_turn_;
  // When the lane's other tasks last had their turn: the node's task let
  // them run, or went idle.
  SteadyInstant lane_ran_;
  SteadyClock::duration stale_after_;
  Periods periods_;
  Xorshift64 picks_;
  // Commands taken from the channel and not yet handled, in order.
  RingQueue<NodeCommand> commands_;
  // An envelope being decoded apart: its connection, its size and its
  // decoded message to come.
  struct Apart {
    std::shared_ptr<Connection> connection;
    size_t size = 0;
    OneshotReceiver<MsgResult<ReplicationMessage>> read;
  };
  asio::any_io_executor executor_;
  // The envelopes taken to decode apart, in the order they came: the first
  // is dispatched before the turn's pump, the others before the next turn.
  std::deque<Apart> apart_;
  // Envelopes taken from the inbound channel and not yet handled, in order.
  RingQueue<InboxEvent> inbox_;
};

}  // namespace

asio::awaitable<void> node_run_loop(NodeRun run) {
  NodeLoop loop(run, co_await asio::this_coro::executor);
  co_await loop.run();
  run.node->end_turns();
}

}  // namespace quorl
