#include "net/node_context.h"

#include "net/runtime/clock.h"
#include "net/runtime/timer.h"

namespace quorl {
namespace {

// How often the orderly stop looks whether every connection has closed.
constexpr Duration kDrainPoll = Duration::from_millis(5);

}  // namespace

NodeContext::~NodeContext() {
  if (!pool || stopped) return;
  if (accept_loop) accept_loop->abort();
  pool->close_all(true);
}

asio::awaitable<void> NodeContext::stop(Duration drain) {
  stopped = true;
  if (accept_loop) {
    accept_loop->abort();
    co_await accept_loop->join();
  }
  pool->close_all(false);
  const SteadyInstant give_up = deadline_after(drain);
  while (!pool->all_closed() && SteadyClock::now() < give_up) co_await sleep_for(kDrainPoll);
}

}  // namespace quorl
