// Command handling: what the node does with each command of its channel.
#include <fmt/format.h>

#include <utility>

#include "core/overloaded.h"
#include "node/routing/owner_target.h"
#include "node/runtime/no_transfers.h"
#include "node/runtime/node.h"

namespace quorl {
namespace {

void report_write_failure(HostBridge& host, std::string actor, std::string key, bool write,
                          const std::string& message) {
  host.observe(observer_event::WriteFailed{std::move(actor), std::move(key), write,
                                           WriteFailure::Kind::Unavailable, message});
}

}  // namespace

bool Node::handle_command(const NodeContext& transport, NodeCommand command, double now) {
  return std::visit(
      Overloaded{
          [&](node_command::Route& route) {
            route_request(transport, std::move(route.request));
            return true;
          },
          [&](node_command::Answer& answer) {
            send_reply(transport, answer.target, std::move(answer.outcome));
            return true;
          },
          [&](node_command::CancelAsk& cancel) {
            cancel_ask(transport, std::move(cancel));
            return true;
          },
          [&](node_command::HostType& host) {
            host_type(std::move(host.settings), now);
            return true;
          },
          [&](node_command::UnhostType& unhost) {
            hosted_.try_emplace(std::move(unhost.name), std::nullopt);
            return true;
          },
          [&](node_command::ActivateKey& activate) {
            const std::string text =
                placement_candidates(placement_, activate.actor, activate.key, hosted_,
                                     no_transfers())
                        .empty()
                    ? fmt::format("no member hosts {}", activate.actor)
                    : std::string(kNoReplication);
            report_write_failure(*host_, activate.actor, activate.key, false, text);
            (void)std::move(activate.answer)
                .send(WriteFailure{WriteFailure::Kind::Unavailable, text});
            return true;
          },
          [&](node_command::WriteState& write) {
            report_write_failure(*host_, write.actor, write.key, true, std::string(kNoReplication));
            (void)std::move(write.answer)
                .send(fail(WriteFailure{WriteFailure::Kind::Unavailable,
                                        std::string(kNoReplication)}));
            return true;
          },
          [&](node_command::DeleteKey& remove) {
            report_write_failure(*host_, remove.actor, remove.key, true,
                                 std::string(kNoReplication));
            (void)std::move(remove.answer)
                .send(fail(WriteFailure{WriteFailure::Kind::Unavailable,
                                        std::string(kNoReplication)}));
            return true;
          },
          // No activation was granted, so no token names one.
          [&](node_command::ReleaseKey&) { return true; },
          [&](node_command::QueryPlacement& query) {
            (void)std::move(query.answer)
                .send(PlacementAnswer{current_owner(query.actor, query.key),
                                      placement_candidates(placement_, query.actor, query.key,
                                                           hosted_, no_transfers())});
            return true;
          },
          [&](node_command::QueryStored& query) {
            (void)std::move(query.answer).send({});
            return true;
          },
          // The node made no store request to answer.
          [&](node_command::StoreAnswer&) { return true; },
          [&](node_command::TrackActivation& track) {
            track_activation(ActorKey{std::move(track.actor), std::move(track.key)});
            return true;
          },
          [&](node_command::UntrackActivation& untrack) {
            activations_.erase(ActorKey{std::move(untrack.actor), std::move(untrack.key)});
            return true;
          },
          [&](node_command::AwaitDrained& await) {
            // A waiter already parked sees its channel closed.
            drained_waiter_.emplace(std::move(await.answer));
            return true;
          },
          [&](node_command::ReportHandoffs&) {
            if (drained_waiter_) {
              (void)std::move(*drained_waiter_).send({});
              drained_waiter_.reset();
            }
            return true;
          },
          [&](node_command::PeerEvent& event) {
            peer_event(event.event, now);
            return true;
          },
          [&](node_command::Leave&) {
            retry_.shut_down();
            membership_->leave(now);
            return true;
          },
          [&](node_command::Depart&) {
            membership_->depart(now);
            return true;
          },
          [&](node_command::Stop&) { return false; },
      },
      command);
}

void Node::host_type(TypeSettings settings, double now) {
  auto hosted = hosted_.find(settings.name);
  if (hosted == hosted_.end() || !hosted->second) {
    hosted_[settings.name] = settings.replicas;
    placement_.register_type(settings.name);
    membership_->announce_types(TypeNames{settings.name}, now);
    membership_->mark_changed();
  }
  std::string name = settings.name;
  type_settings_.insert_or_assign(std::move(name), std::move(settings));
}

void Node::track_activation(ActorKey key) {
  if (current_owner(key.actor, key.key) != self()) host_->release(key.actor, key.key);
  activations_.insert(std::move(key));
}

void Node::peer_event(const PeerEvent& event, double now) {
  switch (event.kind) {
    case PeerEvent::Kind::Unreachable:
      if (membership_->contact(event.node, now)) fail_pending_asks({event.node});
      break;
    case PeerEvent::Kind::Lost:
      membership_->roster_lookup(event.node);
      host_->observe(observer_event::ConnectionLost{event.node});
      break;
  }
}

}  // namespace quorl
