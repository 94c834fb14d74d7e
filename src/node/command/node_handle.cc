/*
 * Turns the host's calls into node commands and puts them on the node's channel. Starts and
 * deliveries pass through send_routed, which measures them with check_routed before queuing; the
 * other commands go to send directly, answers after a size check of their own. Copies of a handle
 * share one const block, whose counters, epoch and failure sit behind pointers, so const methods
 * can still change them.
 */
#include "node/command/node_handle.h"

#include <fmt/format.h>

#include <utility>

#include "node/wire/actors_codec.h"
#include "node/wire/replies_codec.h"

namespace quorl {

// The fields not passed here take their defaults, so a newly built handle draws a fresh ownership
// epoch, while a copy shares the existing one.
NodeHandle::NodeHandle(NodeId node, Sender<NodeCommand> commands, std::shared_ptr<Pool> pool,
                       std::shared_ptr<ReplicationCounters> counters, uint64_t message_limit,
                       MemberList members)
    : shared_(std::make_shared<const Shared>(Shared{std::move(node), std::move(commands),
                                                    std::move(pool), std::move(counters),
                                                    message_limit, std::move(members)})) {}

std::optional<std::string> NodeHandle::failure() const {
  // Pairs with the release store in set_failure, which comes after the cause is written: once the
  // flag reads true, the cause is there. Until then no lock is taken.
  if (!shared_->failure->failed.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(shared_->failure->mutex);
  return shared_->failure->cause;
}

void NodeHandle::set_failure(std::string cause) const {
  std::lock_guard lock(shared_->failure->mutex);
  if (!shared_->failure->cause) shared_->failure->cause = std::move(cause);
  shared_->failure->failed.store(true, std::memory_order_release);
}

void NodeHandle::send(NodeCommand command) const {
  // A node task that has ended drops the command, and its waiters see their
  // one-shots closed.
  if (std::holds_alternative<node_command::Route>(command)) {
    // Relaxed, so the count alone does not tell another thread that the command is already in the
    // channel.
    shared_->direct->routes_sent.fetch_add(1, std::memory_order_relaxed);
  }
  shared_->commands.send(std::move(command));
}

uint64_t NodeHandle::routes_sent() const {
  return shared_->direct->routes_sent.load(std::memory_order_relaxed);
}

uint64_t NodeHandle::ownership_epoch() const { return shared_->direct->ownership_epoch.load(); }

void NodeHandle::move_ownership_epoch() const {
  // Takes a new process-wide number instead of adding one to its own: with two nodes at 1 and 2,
  // moving the first gives 3, not the 2 that the second holds.
  shared_->direct->ownership_epoch.store(next_ownership_epoch());
}

uint64_t next_ownership_epoch() {
  static std::atomic<uint64_t> epochs{0};
  return epochs.fetch_add(1) + 1;
}

Result<void, std::string> NodeHandle::check_routed(const Command& request) const {
  // The exact size is worked out only when the bound exceeds the limit, which relies on the bound
  // never being below it. With a limit of 1000, a bound of 1050 and a size of 1000 still passes;
  // 1001 is refused.
  if (request_size_bound(request, shared_->node) <= shared_->message_limit) return {};
  const uint64_t size = request_size(request, shared_->node);
  if (size > shared_->message_limit) {
    // A request that is not a Start must be a Deliver, since `deliver` is dereferenced whenever
    // `start` is null.
    const auto* start = std::get_if<command::Start>(&request);
    const auto* deliver = std::get_if<command::Deliver>(&request);
    return fail(fmt::format("{} {}/{} takes {} bytes between two nodes, over limits.message of {}",
                            start ? "the initial state of" : "the message to",
                            start ? start->actor : deliver->actor,
                            start ? start->key : deliver->key, size, shared_->message_limit));
  }
  return {};
}

Result<void, std::string> NodeHandle::send_routed(Command request) const {
  // Checked before the move, as the refusal text reads the request's actor and key. Success means
  // queued, not delivered.
  Result<void, std::string> fits = check_routed(request);
  if (!fits.ok()) return fits;
  send(node_command::Route{std::move(request)});
  return {};
}

Result<void, std::string> NodeHandle::send_start(std::string_view actor, std::string_view key,
                                                 std::optional<Bytes> state) const {
  return send_routed(command::Start{std::string(actor), std::string(key), std::move(state)});
}

Result<void, std::string> NodeHandle::send_deliver(std::string_view actor, std::string_view key,
                                                   Bytes message,
                                                   std::optional<RequestTarget> reply,
                                                   std::vector<ChainEntry> chain) const {
  return send_deliver(command::Deliver{std::string(actor), std::string(key), std::move(message),
                                       std::move(reply), std::move(chain)});
}

Result<void, std::string> NodeHandle::send_deliver(command::Deliver deliver) const {
  return send_routed(std::move(deliver));
}

void NodeHandle::answer(RequestRef target, Outcome outcome) const {
  // Only an answer to a request travels; the node drops one to an entity.
  if (const auto* request = std::get_if<RequestTarget>(&target);
      request != nullptr && reply_size_bound(outcome) > shared_->message_limit) {
    const uint64_t size = reply_size(request->id, outcome);
    if (size > shared_->message_limit) {
      // Only the outcome is replaced; the answer is still sent, so the asker learns of the failure
      // instead of waiting on.
      outcome = outcome::TooLarge{
          fmt::format("the answer takes {} bytes between two nodes, over limits.message of {}",
                      size, shared_->message_limit)};
    }
  }
  // `request` points into `target`, so the move has to come after its last use.
  send(node_command::Answer{std::move(outcome), std::move(target)});
}

void NodeHandle::cancel(std::string_view actor, std::string_view key, RequestRef target) const {
  send(node_command::CancelAsk{std::move(target), std::string(actor), std::string(key)});
}

void NodeHandle::release(std::string_view actor, std::string_view key, uint64_t token) const {
  send(node_command::ReleaseKey{token, std::string(actor), std::string(key)});
}

void NodeHandle::track_activation(std::string_view actor, std::string_view key,
                                  uint64_t comebacks) const {
  send(node_command::TrackActivation{std::string(actor), std::string(key), comebacks});
}

void NodeHandle::untrack_activation(std::string_view actor, std::string_view key,
                                    std::vector<Command> queue) const {
  // Messages in `queue` travel inside this one command and do not raise routes_sent.
  send(node_command::UntrackActivation{std::string(actor), std::string(key), std::move(queue)});
}

}  // namespace quorl
