#include "net/runtime/doorbell.h"

#include <cstdint>

#include <optional>
#include <system_error>
#include <type_traits>
#include <thread>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/defer.hpp>

#include "net/runtime/lane_watch.h"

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

// The parked task's completion: the one wait of the one task on the
// Doorbell, kept in place rather than in a queue of type-erased waiters, so
// that a wait allocates nothing.
using ParkedHandler = asio::detail::awaitable_handler<asio::any_io_executor, std::error_code>;

struct Doorbell::Shared {
  std::optional<ParkedHandler> parked;
  uint64_t rings = 0;
  bool reading = false;
  bool gone = false;
  // A failed read of the eventfd, which ends the wait as before.
  std::error_code failure;

  // Resumes the parked task, if any, through its thread's queue: never
  // inside the caller.
  void wake(std::error_code error) {
    if (!parked) return;
    ParkedHandler handler = std::move(*parked);
    parked.reset();
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    const asio::any_io_executor executor = asio::get_associated_executor(handler);
    // The slot is cleared there, not here: a cancellation calls this from
    // the slot's own handler.
    asio::defer(executor, [handler = std::move(handler), slot, error]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(error);
    });
  }
};

Doorbell::Doorbell(const asio::any_io_executor& executor, WakePermit permit)
    : permit_(std::move(permit)) {
  if (permit_.state_->bell >= 0) {
    descriptor_.emplace(executor, permit_.state_->bell);
    shared_ = std::make_shared<Shared>();
    permit_.state_->doorbell = this;
  }
}

Doorbell::~Doorbell() {
  if (!descriptor_) return;
  permit_.state_->parked_on.store(std::thread::id(), std::memory_order_seq_cst);
  permit_.state_->doorbell = nullptr;
  shared_->gone = true;
  // Cancels the queued read, whose handler then finds the Doorbell gone.
  descriptor_->release();
}

void Doorbell::wake_here() { shared_->wake({}); }

void Doorbell::watch_here() {
  if (watched_) return;
  LaneWatch* watch = LaneWatch::here();
  if (watch == nullptr) return;
  // The task's io_context runs on this one lane, so the Doorbell parks
  // nowhere else.
  watch->add(permit_);
  watched_ = true;
}

void Doorbell::arm() {
  if (shared_->reading) return;
  shared_->reading = true;
  // A read, not a wait for readiness: Asio tries it at once and so sees a
  // ring that came before it was queued. It takes every ring so far.
  descriptor_->async_read_some(asio::buffer(&shared_->rings, sizeof shared_->rings),
                               [shared = shared_](std::error_code error, size_t) {
                                 shared->reading = false;
                                 if (shared->gone || error == asio::error::operation_aborted) return;
                                 shared->failure = error;
                                 shared->wake({});
                               });
}

asio::awaitable<void> Doorbell::park_here() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [shared = shared_](auto handler) {
        static_assert(std::is_same_v<decltype(handler), ParkedHandler>);
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        shared->parked.emplace(std::move(handler));
        if (slot.is_connected()) {
          // Cancelled on the task's own strand, as Asio delivers it.
          slot.assign([shared](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) shared->wake(asio::error::operation_aborted);
          });
        }
      },
      asio::use_awaitable);
}

asio::awaitable<void> Doorbell::wait() {
  if (!descriptor_) {
    co_await permit_.wait();
    co_return;
  }
  WakePermit::State& state = *permit_.state_;
  for (;;) {
    if (state.permit.exchange(false, std::memory_order_seq_cst)) co_return;
    state.parked_on.store(std::this_thread::get_id(), std::memory_order_seq_cst);
    Parked parked(state.parked);
    // A notify that read the flag before it was set stored the permit.
    if (state.permit.exchange(false, std::memory_order_seq_cst)) co_return;
    // A ring from now on completes the read; a notify on this thread, or
    // one that the lane sees while it polls, wakes the task without it.
    arm();
    watch_here();
    co_await park_here();
    if (shared_->failure) throw std::system_error(shared_->failure);
  }
}

}  // namespace quorl
