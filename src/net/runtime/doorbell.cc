#include "net/runtime/doorbell.h"

#include <cstdint>

#include <system_error>
#include <thread>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace quorl {
namespace {

// Clears the parked flag however the wait ends.
struct Parked {
  explicit Parked(std::atomic<bool>& flag) : flag(flag) {
    flag.store(true, std::memory_order_seq_cst);
  }
  ~Parked() { flag.store(false, std::memory_order_seq_cst); }
  std::atomic<bool>& flag;
};

}  // namespace

Doorbell::Doorbell(const asio::any_io_executor& executor, WakePermit permit)
    : permit_(std::move(permit)) {
  if (permit_.state_->bell >= 0) {
    descriptor_.emplace(executor, permit_.state_->bell);
    permit_.state_->doorbell = this;
  }
}

Doorbell::~Doorbell() {
  if (!descriptor_) return;
  permit_.state_->parked_on.store(std::thread::id(), std::memory_order_seq_cst);
  permit_.state_->doorbell = nullptr;
  descriptor_->release();
}

void Doorbell::wake_here() {
  woken_here_ = true;
  // Completes the parked read with operation_aborted, posted to this
  // thread's own queue.
  std::error_code ignored;
  descriptor_->cancel(ignored);
}

asio::awaitable<void> Doorbell::wait() {
  if (!descriptor_) {
    co_await permit_.wait();
    co_return;
  }
  WakePermit::State& state = *permit_.state_;
  for (;;) {
    if (state.permit.exchange(false, std::memory_order_seq_cst)) co_return;
    woken_here_ = false;
    state.parked_on.store(std::this_thread::get_id(), std::memory_order_seq_cst);
    Parked parked(state.parked);
    // A notify that read the flag before it was set stored the permit.
    if (state.permit.exchange(false, std::memory_order_seq_cst)) co_return;
    // A read, not a wait for readiness: Asio tries a read at once and so
    // sees a ring that came before the read was queued, where a wait could
    // miss its edge. The read takes every ring so far.
    uint64_t rings = 0;
    std::error_code error;
    co_await descriptor_->async_read_some(asio::buffer(&rings, sizeof rings),
                                          asio::redirect_error(asio::use_awaitable, error));
    if (error && !(error == asio::error::operation_aborted && woken_here_)) {
      throw std::system_error(error);
    }
  }
}

}  // namespace quorl
