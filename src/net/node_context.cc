#include "net/node_context.h"

#include "net/runtime/clock.h"
#include "net/runtime/lane_idle.h"
#include "net/runtime/timer.h"

namespace quorl {
namespace {

// How often the orderly stop looks whether every connection has sent what
// it holds, and then whether every connection has closed.
constexpr Duration kDrainPoll = Duration::from_millis(5);

}  // namespace

// After an orderly stop too: a connection that did not close within the
// drain is closed at once.
NodeContext::~NodeContext() {
  if (!pool) return;
  if (accept_loop) accept_loop->abort();
  pool->close_all(true);
}

void NodeContext::let_out() const {
  if (LaneIdle* lane = LaneIdle::here()) lane->run();
}

void NodeContext::send(const SendTarget& target, std::string_view channel, ByteView payload) const {
  (void)Pool::send(*this, target, channel, payload);
}

asio::awaitable<uint64_t> NodeContext::stop(Duration drain) {
  if (accept_loop) {
    accept_loop->abort();
    co_await accept_loop->join();
    accept_loop.reset();
  }
  const SteadyInstant give_up = deadline_after(drain);
  uint64_t unsent = pool->unsent();
  while (unsent > 0 && SteadyClock::now() < give_up) {
    co_await sleep_for(kDrainPoll);
    unsent = pool->unsent();
  }
  pool->close_all(false);
  while (!pool->all_closed() && SteadyClock::now() < give_up) co_await sleep_for(kDrainPoll);
  co_return unsent;
}

}  // namespace quorl
