// QuietHost: a host bridge that ignores everything, for benchmarks that
// drive a node's keys through its commands; a benchmark overrides what it
// watches.
#pragma once

#include <string_view>
#include <vector>

#include "node/host/host_bridge.h"

namespace quorl {

class QuietHost : public HostBridge {
 public:
  void deliver(Command, std::optional<DirectGrant>) override {}
  void answer(uint64_t, Outcome) override {}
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
};

}  // namespace quorl
