// NodeHandle: the binding's handle on a running node, cheap to copy and used
// from the loop thread and from worker threads at once.
//
// Its operations build node commands, check the sizes of requests and answers
// against the message limit and queue the commands on the node's unbounded
// command channel: they never wait. Once the node task has ended, a queued
// command is dropped with any one-shot sender in it, and the operations still
// return as if it had been queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/actor/ask_chain.h"
#include "core/base/bytes.h"
#include "core/membership/node_id.h"
#include "core/actor/outcome.h"
#include "core/actor/request_ref.h"
#include "core/base/result.h"
#include "net/runtime/channel.h"
#include "node/command/node_command.h"
#include "node/command/node_counters.h"
#include "node/command/node_turns.h"
#include "node/replication/replication_counters.h"
#include "node/runtime/member_list.h"

namespace quorl {

class Pool;

// An ownership epoch no node of this process has used: a grant of one node
// never holds for the next node of the same system.
uint64_t next_ownership_epoch();

class NodeHandle {
 public:
  // `message_limit` is the largest payload an envelope may carry between two
  // nodes; `members` is the reading end of the node's member list.
  NodeHandle(NodeId node, Sender<NodeCommand> commands, std::shared_ptr<Pool> pool,
             std::shared_ptr<ReplicationCounters> counters, uint64_t message_limit,
             MemberList members = MemberList());

  // The node's own identity: the origin of the requests it routes.
  const NodeId& node() const { return shared_->node; }
  uint64_t message_limit() const { return shared_->message_limit; }
  // For the statistics.
  const std::shared_ptr<Pool>& pool() const { return shared_->pool; }
  const std::shared_ptr<ReplicationCounters>& counters() const { return shared_->counters; }
  // The node's latest member rows, and their changes.
  const MemberList& members() const { return shared_->members; }
  // The node task's own counts.
  NodeCounters& node_counters() const { return *shared_->node_counters; }

  // Why the node ended without being asked to, once it has; the first
  // cause set stays. Any thread.
  std::optional<std::string> failure() const;
  void set_failure(std::string cause) const;

  // Queues any command. Route commands come from one thread, the loop's.
  void send(NodeCommand command) const;

  // How many Route commands have been queued so far.
  uint64_t routes_sent() const;
  // Moves whenever the node may have changed which keys it owns: a
  // DirectGrant holds while the epoch is the one it names. Any thread.
  uint64_t ownership_epoch() const;
  void move_ownership_epoch() const;
  // When the node task last began a turn, and how often one came back from
  // a stop: whether the loop's bodies may read (see node_turns.h).
  const std::shared_ptr<NodeTurns>& turns() const { return shared_->turns; }

  // Queues Route, or refuses a request that may not fit one envelope with
  // "{the initial state of | the message to} {actor}/{key} takes {size} bytes
  // between two nodes, over limits.message of {limit}". The size is that of
  // the request's largest form, measured without copying its bytes.
  Result<void, std::string> send_routed(Command request) const;
  // The same refusal without queuing, for a request the loop delivers
  // itself.
  Result<void, std::string> check_routed(const Command& request) const;
  Result<void, std::string> send_start(std::string_view actor, std::string_view key,
                                       std::optional<Bytes> state) const;
  Result<void, std::string> send_deliver(std::string_view actor, std::string_view key,
                                         Bytes message, std::optional<RequestTarget> reply,
                                         std::vector<ChainEntry> chain) const;
  Result<void, std::string> send_deliver(command::Deliver deliver) const;

  // Queues Answer. An answer to a request that would not fit one envelope
  // travels as TooLarge with "the answer takes {size} bytes between two
  // nodes, over limits.message of {limit}" instead.
  void answer(RequestRef target, Outcome outcome) const;

  void cancel(std::string_view actor, std::string_view key, RequestRef target) const;
  void release(std::string_view actor, std::string_view key, uint64_t token) const;
  // `comebacks`: the node's come-backs from stops when the activation
  // started (NodeTurns).
  void track_activation(std::string_view actor, std::string_view key, uint64_t comebacks = 0) const;
  // The key's activation ended with `queue` still to read, in order.
  void untrack_activation(std::string_view actor, std::string_view key,
                          std::vector<Command> queue = {}) const;

 private:
  // Fixed once the node has started.
  struct Shared {
    NodeId node;
    Sender<NodeCommand> commands;
    std::shared_ptr<Pool> pool;
    std::shared_ptr<ReplicationCounters> counters;
    uint64_t message_limit;
    MemberList members;
    std::shared_ptr<NodeCounters> node_counters = std::make_shared<NodeCounters>();
    struct Direct {
      std::atomic<uint64_t> routes_sent{0};
      std::atomic<uint64_t> ownership_epoch{next_ownership_epoch()};
    };
    std::shared_ptr<Direct> direct = std::make_shared<Direct>();
    std::shared_ptr<NodeTurns> turns = std::make_shared<NodeTurns>();
    struct Failure {
      // Set once the cause is, so that a send of a running node takes no lock.
      std::atomic<bool> failed{false};
      std::mutex mutex;
      std::optional<std::string> cause;
    };
    std::shared_ptr<Failure> failure = std::make_shared<Failure>();
  };

  std::shared_ptr<const Shared> shared_;
};

}  // namespace quorl
