// RecordingHost: a host bridge for tests of running nodes. It records every
// call the node task makes, keeps its store in memory, and, given the node's
// handle, plays the loop of an echo service: a delivered ask is answered
// with its own message, as a Value.
//
// The node task calls it on worker threads while the test reads it on its
// own thread: everything is under one lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/actor/actor_key.h"
#include "node/command/node_handle.h"
#include "node/host/host_bridge.h"
#include "testing/async.h"

namespace quorl::testing {

class RecordingHost final : public HostBridge {
 public:
  void deliver(Command request, std::optional<DirectGrant> grant) override {
    std::optional<NodeHandle> echo;
    {
      std::lock_guard lock(mutex_);
      delivered_.push_back(request);
      grants_.push_back(grant);
      echo = echo_;
    }
    auto* message = std::get_if<command::Deliver>(&request);
    if (echo && message && message->reply) {
      echo->answer(*message->reply, outcome::Value{message->message});
    }
  }
  void answer(uint64_t request_id, Outcome outcome) override {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(request_id, std::move(outcome));
  }
  void set_members(std::vector<MemberRow> rows) override {
    std::lock_guard lock(mutex_);
    if (fault_) throw std::runtime_error(*fault_);
    members_ = std::move(rows);
  }
  void learn_type(std::string_view name) override {
    std::lock_guard lock(mutex_);
    learned_.emplace_back(name);
  }
  void activate(std::string_view actor, std::string_view key) override {
    std::lock_guard lock(mutex_);
    activated_.push_back({std::string(actor), std::string(key)});
  }
  void let_go(std::string_view actor, std::string_view key, Move move) override {
    std::lock_guard lock(mutex_);
    (hands_over(move) ? handed_over_ : released_).push_back({std::string(actor), std::string(key)});
  }
  void cancel(std::string_view actor, std::string_view key, const RequestRef& target) override {
    std::lock_guard lock(mutex_);
    cancelled_.emplace_back(ActorKey{std::string(actor), std::string(key)}, target);
  }
  void evicted() override {
    std::lock_guard lock(mutex_);
    ++evictions_;
  }
  void observe(ObserverEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  void node_failed(std::string cause) override {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(cause));
  }
  // From now on the node's calls of set_members throw `fault`.
  void fail_members_with(std::string fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
  }
  void log(LogLevel level, std::string text) override {
    std::lock_guard lock(mutex_);
    logged_.emplace_back(level, std::move(text));
  }
  // Keeps each key's last saved state: a save answers nothing, a load the
  // saved state, a drop forgets the key's state of that stamp. While the
  // store is held, calls wait for release_store; while it fails, every call
  // fails with the given text and changes nothing.
  void store(StoreRequest request, StoreCompletion answer) override {
    {
      std::lock_guard lock(mutex_);
      store_calls_.push_back({request.op.kind, {request.actor, request.key}});
      if (holding_store_) {
        held_store_.emplace_back(std::move(request), std::move(answer));
        return;
      }
    }
    answer(apply_store(request));
  }

  void fail_store(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    store_failure_ = std::move(text);
  }

  void hold_store() {
    std::lock_guard lock(mutex_);
    holding_store_ = true;
  }

  // Answers the held calls and stops holding new ones.
  void release_store() {
    std::vector<std::pair<StoreRequest, StoreCompletion>> held;
    {
      std::lock_guard lock(mutex_);
      holding_store_ = false;
      held.swap(held_store_);
    }
    for (auto& [request, answer] : held) answer(apply_store(request));
  }

  std::optional<LoadedState> stored(const ActorKey& key) const {
    std::lock_guard lock(mutex_);
    const auto found = stored_.find(key);
    if (found == stored_.end()) return std::nullopt;
    return found->second;
  }

  // From now on a delivered ask is answered through `node` with its message.
  void echo_through(NodeHandle node) {
    std::lock_guard lock(mutex_);
    echo_ = std::move(node);
  }

  // Reads the recorded calls under the lock: `read(*this)`.
  template <class Read>
  auto with(Read read) const {
    std::lock_guard lock(mutex_);
    return read(*this);
  }

  std::vector<Command> delivered_;
  std::vector<std::optional<DirectGrant>> grants_;  // one per delivery
  std::vector<std::pair<uint64_t, Outcome>> answers_;
  std::vector<MemberRow> members_;
  std::vector<std::string> learned_;
  std::vector<ActorKey> activated_;
  std::vector<ActorKey> released_;
  std::vector<ActorKey> handed_over_;
  std::vector<std::pair<ActorKey, RequestRef>> cancelled_;
  int evictions_ = 0;
  std::vector<ObserverEvent> events_;
  std::vector<std::pair<LogLevel, std::string>> logged_;
  std::vector<std::pair<StoreOp::Kind, ActorKey>> store_calls_;
  std::vector<std::string> failures_;

 private:
  std::optional<std::string> fault_;

  StoreResult apply_store(const StoreRequest& request) {
    std::lock_guard lock(mutex_);
    if (store_failure_) return fail(*store_failure_);
    LoadedState result;
    ActorKey key{request.actor, request.key};
    switch (request.op.kind) {
      case StoreOp::Kind::kSave:
        stored_[key] = request.op.state ? LoadedState::state(*request.op.state, request.op.stamp)
                                        : LoadedState::deleted(request.op.stamp);
        break;
      case StoreOp::Kind::kLoad:
        if (auto found = stored_.find(key); found != stored_.end()) result = found->second;
        break;
      case StoreOp::Kind::kDrop:
        if (auto found = stored_.find(key);
            found != stored_.end() && found->second.stamp == request.op.stamp) {
          stored_.erase(found);
        }
        break;
    }
    return result;
  }

  mutable std::mutex mutex_;
  std::optional<NodeHandle> echo_;
  std::map<ActorKey, LoadedState, ActorKeyLess> stored_;
  std::optional<std::string> store_failure_;
  bool holding_store_ = false;
  std::vector<std::pair<StoreRequest, StoreCompletion>> held_store_;
};

}  // namespace quorl::testing
