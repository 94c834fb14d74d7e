// One key's queues fed by 1,000 and by 10,000 distinct senders, against the
// same queues fed by one sender in the same run: numbered messages pushed
// into a key's mailbox and read as they come; pushed while the body is busy
// and read after; and parked on a node for a key and taken after. Each
// sender's messages come in order. The time per message should not grow
// with the senders (a new sender costs a mark, the same for the thousandth
// as for the ten-thousandth), and what the mailbox keeps of them should stay
// within twice what it holds: the summary gives the ratios and the marks
// kept. Last, an ended activation's queue parked ahead of as many messages
// held behind it, as a leaving member's busy key returns it: the time per
// message should not grow with the queue. And the loop's side of a
// passed-on queue: its messages taken into the new owner's mailbox while the
// body is busy, then read, in order, and, as a hand-back can bring them,
// behind as many newer messages of their sender already queued.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/actor/mailbox.h"
#include "core/actor/sender_marks.h"
#include "net/seeded_hash.h"
#include "node/routing/parked_messages.h"
#include "ratio_reporter.h"

namespace quorl {
namespace {

constexpr size_t kSenders = 10000;
const ActorKey kKey{"app.rooms:Room", "lobby"};

struct Message {
  std::optional<NodeId> sender;
  uint64_t sent = 0;
};
using Box = Mailbox<Message>;

std::pair<const NodeId*, uint64_t> number_of(const Message& message) {
  return {message.sender ? &*message.sender : nullptr, message.sent};
}

const std::vector<NodeId>& senders() {
  static const std::vector<NodeId> made = [] {
    std::vector<NodeId> nodes;
    for (size_t i = 0; i < kSenders; ++i) {
      NodeId node{"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":7000", {}};
      node.incarnation[0] = static_cast<uint8_t>(i);
      nodes.push_back(std::move(node));
    }
    return nodes;
  }();
  return made;
}

// The sender of the `i`-th message when `count` senders take turns.
const NodeId& sender_of(size_t i, size_t count) { return senders()[i % count]; }

size_t marks_kept = 0;

// Each message is read before the next comes.
void bench_read_at_once(benchmark::State& state, size_t count) {
  Box box(std::nullopt, false);
  SenderMarks<SeededHash> marks(SeededHash::random());
  uint64_t sent = 0;
  for (auto _ : state) {
    ++sent;
    box.push_numbered({Message{sender_of(sent, count), sent}, std::nullopt}, marks, number_of);
    benchmark::DoNotOptimize(box.pop());
  }
  if (count == kSenders) marks_kept = marks.others();
}

// A round of 10,000 messages queued, then read.
void bench_read_after(benchmark::State& state, size_t count) {
  Box box(std::nullopt, false);
  SenderMarks<SeededHash> marks(SeededHash::random());
  uint64_t sent = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kSenders; ++i) {
      ++sent;
      box.push_numbered({Message{sender_of(sent, count), sent}, std::nullopt}, marks, number_of);
    }
    while (box.size() > 0) benchmark::DoNotOptimize(box.pop());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSenders));
}

// A round of 10,000 messages parked for one key, then taken.
void bench_parked(benchmark::State& state, size_t count) {
  ParkedMessages parked;
  const SteadyInstant now{};
  uint64_t sent = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kSenders; ++i) {
      ++sent;
      const NodeId& sender = sender_of(sent, count);
      parked.park(RoutedRequest{command::Deliver{kKey.actor, kKey.key, Bytes(16), std::nullopt, {}, sent}, sender},
                  now, Duration{}, Duration{5, 0});
    }
    benchmark::DoNotOptimize(parked.take_key(kKey, false, now));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSenders));
}

constexpr size_t kSmallQueue = 1000;
constexpr size_t kLargeQueue = 16000;

// `count` messages held for a key, then a queue of `count` older ones of
// the same sender parked ahead of them, then all taken.
void bench_queue_ahead(benchmark::State& state, size_t count) {
  ParkedMessages parked;
  const SteadyInstant now{};
  const NodeId& sender = senders()[0];
  const auto park = [&](uint64_t sent, bool ahead) {
    parked.park(RoutedRequest{command::Deliver{kKey.actor, kKey.key, Bytes(16), std::nullopt, {}, sent}, sender},
                now, Duration{}, Duration{5, 0}, ahead);
  };
  for (auto _ : state) {
    for (size_t i = 1; i <= count; ++i) park(count + i, false);
    for (size_t i = 1; i <= count; ++i) park(i, true);
    benchmark::DoNotOptimize(parked.take_key(kKey, false, now));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * count));
}

// `count` messages of a passed-on queue taken into the mailbox, then read;
// with `behind`, `count` newer messages of the same sender are queued first,
// so that each older one goes ahead of them.
void bench_mailbox_queue(benchmark::State& state, size_t count, bool behind) {
  const NodeId& sender = senders()[0];
  for (auto _ : state) {
    Box box(std::nullopt, false);
    SenderMarks<SeededHash> marks(SeededHash::random());
    const auto push = [&](uint64_t sent) {
      box.push_numbered({Message{sender, sent}, std::nullopt}, marks, number_of);
    };
    if (behind) {
      for (size_t i = 1; i <= count; ++i) push(count + i);
    }
    for (size_t i = 1; i <= count; ++i) push(i);
    while (box.size() > 0) benchmark::DoNotOptimize(box.pop());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (behind ? 2 : 1) * count));
}

std::string queue_name(size_t count) { return "queue ahead/" + std::to_string(count) + " messages"; }
std::string mailbox_queue_name(size_t count, bool behind) {
  return std::string(behind ? "mailbox, queue behind newer/" : "mailbox, queue/") + std::to_string(count) +
         " messages";
}

std::string name_of(const char* bench, size_t count) {
  return std::string(bench) + "/" + std::to_string(count) + (count == 1 ? " sender" : " senders");
}

void print_summary(const RatioReporter& times) {
  std::printf("\nthe time per message with 1000 and with %zu senders against one sender:\n", kSenders);
  for (const char* bench : {"mailbox, read at once", "mailbox, read after", "parked"}) {
    const std::string one = name_of(bench, 1);
    if (!times.ran(one)) continue;
    std::printf("  %-22s %.2fx, %.2fx\n", bench, times.ratio(name_of(bench, 1000), one),
                times.ratio(name_of(bench, kSenders), one));
  }
  if (times.ran(queue_name(kLargeQueue))) {
    std::printf("the time per message of a queue parked ahead of as many held, %zu against %zu: %.2fx\n",
                kLargeQueue, kSmallQueue,
                times.ratio(queue_name(kLargeQueue), queue_name(kSmallQueue)) * kSmallQueue / kLargeQueue);
  }
  for (const bool behind : {false, true}) {
    if (!times.ran(mailbox_queue_name(kLargeQueue, behind))) continue;
    std::printf("the time per message of a passed-on queue taken into a mailbox%s, %zu against %zu: %.2fx\n",
                behind ? " behind as many newer ones" : "", kLargeQueue, kSmallQueue,
                times.ratio(mailbox_queue_name(kLargeQueue, behind), mailbox_queue_name(kSmallQueue, behind)) *
                    kSmallQueue / kLargeQueue);
  }
  if (times.ran(name_of("mailbox, read at once", kSenders))) {
    std::printf("marks the mailbox keeps after messages of %zu senders read as they came: %zu (%.3f of the "
                "senders)\n",
                kSenders, marks_kept, static_cast<double>(marks_kept) / kSenders);
  }
}

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) {
  using namespace quorl;
  for (const size_t count : {size_t{1}, size_t{1000}, kSenders}) {
    benchmark::RegisterBenchmark(name_of("mailbox, read at once", count).c_str(),
                                 [count](benchmark::State& state) { bench_read_at_once(state, count); });
    benchmark::RegisterBenchmark(name_of("mailbox, read after", count).c_str(),
                                 [count](benchmark::State& state) { bench_read_after(state, count); });
    benchmark::RegisterBenchmark(name_of("parked", count).c_str(),
                                 [count](benchmark::State& state) { bench_parked(state, count); });
  }
  for (const size_t count : {kSmallQueue, kLargeQueue}) {
    benchmark::RegisterBenchmark(queue_name(count).c_str(),
                                 [count](benchmark::State& state) { bench_queue_ahead(state, count); });
    for (const bool behind : {false, true}) {
      benchmark::RegisterBenchmark(mailbox_queue_name(count, behind).c_str(), [count, behind](benchmark::State& state) {
        bench_mailbox_queue(state, count, behind);
      });
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(print_summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
