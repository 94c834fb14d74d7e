#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "net/runtime/channel.h"
#include "net/runtime/oneshot.h"
#include "net/runtime/task.h"
#include "net/runtime/timer.h"
#include "testing/async.h"

namespace quorl {
namespace {

using testing::run;
using testing::start_pool;

asio::awaitable<std::vector<int>> drain(Receiver<int> receiver) {
  std::vector<int> items;
  while (std::optional<int> item = co_await receiver.recv()) items.push_back(*item);
  co_return items;
}

// Takes the items a burst at a time, waiting on the channel's permit between
// bursts, as the node task does.
asio::awaitable<std::vector<int>> drain_in_bursts(Receiver<int> receiver, WakePermit permit) {
  std::vector<int> items;
  RingQueue<int> burst;
  for (;;) {
    permit.clear();
    receiver.take_all(burst);
    if (burst.empty()) {
      if (receiver.closed()) co_return items;
      co_await permit.wait();
      continue;
    }
    while (!burst.empty()) items.push_back(burst.pop_front());
  }
}

// Producers on their own threads while the receiver drains, item by item or
// a burst at a time: each one's items arrive in its order, none is lost, and
// the receiver ends once every sender is gone.
TEST(Channel, CarriesEveryItemOfManyProducers) {
  for (const bool in_bursts : {false, true}) {
    SCOPED_TRACE(in_bursts ? "in bursts" : "one by one");
    auto pool = start_pool(4);
    WakePermit permit;
    auto [first_sender, receiver] = make_channel<int>(permit);
    Sender<int> sender = std::move(first_sender);
    constexpr int kEach = 3000;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([p, sender] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(sender.send(p * kEach + i));
      });
    }
    { auto gone = std::move(sender); }
    std::vector<int> received =
        in_bursts ? run(*pool, drain_in_bursts(std::move(receiver), permit))
                  : run(*pool, drain(std::move(receiver)));
    for (std::thread& producer : producers) producer.join();
    ASSERT_EQ(received.size(), 4u * kEach);
    std::vector<int> last(4, -1);
    for (int item : received) {
      EXPECT_GT(item, last[item / kEach]);
      last[item / kEach] = item;
    }
  }
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<std::string>();
  EXPECT_TRUE(sender.send("queued"));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send("dropped"));
  std::vector<std::string> batch{"also", "dropped"};
  EXPECT_FALSE(sender.send_all(batch));
}

TEST(Channel, ABatchKeepsItsOrderBetweenSingleSends) {
  auto pool = start_pool();
  auto [sender, receiver] = make_channel<int>();
  sender.send(1);
  std::vector<int> batch{2, 3, 4};
  EXPECT_TRUE(sender.send_all(batch));
  sender.send(5);
  { auto gone = std::move(sender); }
  EXPECT_EQ(run(*pool, drain(std::move(receiver))), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Channel, ItemsSentBeforeTheLastSenderLeftAreStillReceived) {
  auto pool = start_pool();
  auto [sender, receiver] = make_channel<int>();
  sender.send(1);
  sender.send(2);
  { auto gone = std::move(sender); }
  EXPECT_FALSE(receiver.closed());
  EXPECT_EQ(run(*pool, drain(std::move(receiver))), (std::vector<int>{1, 2}));
}

// Two channels on one permit: the task waits once and polls both.
TEST(Channel, SharesAPermitWithOtherSources) {
  auto pool = start_pool();
  WakePermit permit;
  auto [commands, command_queue] = make_channel<int>(permit);
  auto [events, event_queue] = make_channel<int>(permit);
  events.send(7);
  EXPECT_TRUE(run(*pool, permit.wait_until(SteadyInstant::max())));
  EXPECT_EQ(command_queue.try_recv(), std::nullopt);
  EXPECT_EQ(event_queue.try_recv(), 7);
  EXPECT_FALSE(run(*pool, permit.wait_until(deadline_after(Duration::from_millis(5)))));
  commands.send(1);
  EXPECT_TRUE(run(*pool, permit.wait_until(SteadyInstant::max())));
  EXPECT_EQ(command_queue.try_recv(), 1);
}

TEST(Oneshot, DeliversItsValue) {
  auto pool = start_pool();
  auto [sender, receiver] = make_oneshot<std::string>();
  std::thread([sender = std::move(sender)]() mutable {
    EXPECT_TRUE(std::move(sender).send("answer"));
  }).join();
  EXPECT_EQ(run(*pool, receiver.wait()), "answer");
}

TEST(Oneshot, TellsClosedWithoutAValue) {
  auto pool = start_pool();
  auto [sender, receiver] = make_oneshot<std::string>();
  { auto gone = std::move(sender); }
  EXPECT_EQ(run(*pool, receiver.wait()), std::nullopt);
}

// A receiver whose task is aborted while it waits ends its wait; the sender
// then finds it gone.
TEST(Oneshot, AnAbortedWaitEnds) {
  auto pool = start_pool(1);
  auto [sender, receiver] = make_oneshot<std::string>();
  auto waited = std::make_shared<std::atomic<bool>>(false);
  Task waiter = spawn(pool->context(), [](OneshotReceiver<std::string> receiver,
                                          std::shared_ptr<std::atomic<bool>> waited) -> asio::awaitable<void> {
    *waited = true;
    co_await receiver.wait();
  }(std::move(receiver), waited));
  while (!*waited) std::this_thread::yield();
  waiter.abort();
  run(*pool, waiter.join());
  EXPECT_FALSE(std::move(sender).send("late"));
}

// A sender made over a channel, as tests read answers, hands its value to
// the channel and closes it.
TEST(Oneshot, ASenderOverAChannelClosesItBehindItsValue) {
  auto [channel_sender, channel] = make_channel<int>();
  OneshotSender<int> sender(std::move(channel_sender));
  EXPECT_TRUE(std::move(sender).send(5));
  EXPECT_EQ(channel.try_recv(), 5);
  EXPECT_TRUE(channel.closed());
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_oneshot<int>();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(std::move(sender).send(1));
}

}  // namespace
}  // namespace quorl
