// Command handling: what the node does with each command of its channel.
#include <fmt/format.h>

#include <map>
#include <utility>

#include "core/base/overloaded.h"
#include "node/routing/owner_target.h"
#include "node/runtime/node.h"
#include "node/wire/actors_codec.h"

namespace quorl {
namespace {

// The unfinished keys of each actor type, in actor-name order.
std::map<std::string, std::vector<std::string>> group_unfinished(const std::vector<ActorKey>& keys) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const ActorKey& key : keys) groups[key.actor].push_back(key.key);
  return groups;
}

}  // namespace

bool Node::handle_command(const EnvelopeSender& transport, NodeCommand command,
                          SteadyInstant instant, double now) {
  now_ = instant;
  anchor_instant_ = instant;
  anchor_seconds_ = now;
  return std::visit(
      Overloaded{
          [&](node_command::Route& route) {
            ++routes_taken_;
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
            move_ownership_epoch();
            host_type(std::move(host.settings), now);
            return true;
          },
          [&](node_command::UnhostType& unhost) {
            move_ownership_epoch();
            learning_.erase(unhost.name);
            if (unresolved_.size() < kMaxLearnedNames && hosted_.try_emplace(unhost.name).second) {
              unresolved_.insert(std::move(unhost.name));
            }
            return true;
          },
          [&](node_command::ActivateKey& activate) {
            activate_key(std::move(activate));
            return true;
          },
          [&](node_command::WriteState& write) {
            const std::optional<WritePlan> plan = write_plan(write.actor, write.key);
            replication_.write(write.actor, write.key, std::move(write.answer),
                               std::move(write.pages), write.keep_active, plan ? &*plan : nullptr,
                               write.token, now_);
            return true;
          },
          [&](node_command::DeleteKey& remove) {
            const std::optional<WritePlan> plan = write_plan(remove.actor, remove.key);
            replication_.delete_key(remove.actor, remove.key, std::move(remove.answer),
                                    remove.keep_active, plan ? &*plan : nullptr, remove.token,
                                    now_);
            return true;
          },
          [&](node_command::ReleaseKey& release) {
            replication_.release(release.actor, release.key, release.token);
            return true;
          },
          [&](node_command::QueryPlacement& query) {
            (void)std::move(query.answer)
                .send(PlacementAnswer{current_owner(query.actor, query.key),
                                      placement_candidates(placement_, query.actor, query.key,
                                                           hosted_, handoff_)});
            return true;
          },
          [&](node_command::QueryStored& query) {
            (void)std::move(query.answer).send(replication_.replica().list());
            return true;
          },
          [&](node_command::StoreAnswer& answer) {
            replication_.on_store_answer(answer.operation, std::move(answer.result),
                                         now_);
            return true;
          },
          [&](node_command::TrackActivation& track) {
            ActorKey key{std::move(track.actor), std::move(track.key)};
            if (track.comebacks == handle_.turns()->comebacks()) {
              track_activation(std::move(key));
              return true;
            }
            // The loop started it before this node came back from a stop,
            // and it came too late for came_back to release it: it reads
            // nothing more (node_turns.h), so it goes as the others went.
            activations_.insert(key);
            held_dead_queues_.insert(key);
            let_go(key, Move::kHeldDead);
            return true;
          },
          [&](node_command::UntrackActivation& untrack) {
            ActorKey key{std::move(untrack.actor), std::move(untrack.key)};
            activations_.erase(key);
            replication_.let_promises_go(key);
            std::vector<Command> queue = std::move(untrack.queue);
            if (held_dead_queues_.erase(key) > 0) {
              // What the activation had queued before this node came back
              // from being held dead goes back to its other senders.
              std::vector<Command> own;
              for (Command& command : queue) {
                RoutedRequest routed{std::move(command), self(), 1};
                if (first_sender(routed) != self()) {
                  hand_back_held_dead(transport, std::move(routed));
                } else {
                  own.push_back(std::move(routed.command));
                }
              }
              queue = std::move(own);
            }
            take_back(transport, key, std::move(queue));
            return true;
          },
          [&](node_command::AwaitDrained& await) {
            // A waiter already parked sees its channel closed.
            drained_waiter_.emplace(std::move(await.answer));
            return true;
          },
          [&](node_command::ReportHandoffs&) {
            report_handoffs();
            return true;
          },
          [&](node_command::PeerEvent& event) {
            peer_event(transport, std::move(event.event), now);
            return true;
          },
          [&](node_command::Leave&) {
            // A Client answers the first word of a leave only: one told
            // again is not waited for again.
            const bool first = !handovers_.leaving();
            // A client let in that has not been heard from yet may have
            // written to this node already: it is waited for as well.
            if (first) {
              for (NodeId& client : transport.close_to_clients()) clients_.insert(std::move(client));
            }
            move_ownership_epoch();
            retry_.shut_down();
            handovers_.begin_leave(now_, instant_after(now_, leave_timeout_));
            membership_->leave(now);
            for (const NodeId& client : clients_) {
              membership_->tell_departure_to(client);
              if (first) clients_unaware_.insert(client);
            }
            return true;
          },
          [&](node_command::Depart&) {
            // A leaving node departs once its keys have been handed over.
            handovers_.request_depart();
            if (!handovers_.leaving()) {
              membership_->depart(now);
              handovers_.note_departed();
            }
            return true;
          },
          [&](node_command::Stop&) {
            fail_held(transport);
            return false;
          },
      },
      command);
}

void Node::host_type(TypeSettings settings, double now) {
  learning_.erase(settings.name);
  unresolved_.erase(settings.name);
  auto hosted = hosted_.find(settings.name);
  if (hosted == hosted_.end() || !hosted->second) {
    hosted_[settings.name] = settings.replicas;
    membership_->announce_types(TypeNames{settings.name}, now);
    membership_->mark_changed();
  }
  std::string name = settings.name;
  type_settings_.insert_or_assign(std::move(name), std::move(settings));
}

void Node::activate_key(node_command::ActivateKey activate) {
  // The loop starts a key it tracks after a delivery this node made as the
  // key's owner, which the key can have left since: a round here would only
  // fence the new owner's, and its Prepare would hold the key from it as a
  // claim. Nothing failed; the loop routes the key's messages on.
  const KeyLife life = key_state(activate.actor, activate.key);
  if (life.phase == KeyPhase::kLeaving && life.owner) {
    (void)std::move(activate.answer)
        .send(WriteFailure{WriteFailure::Kind::Fenced,
                           fmt::format("{}/{} moved to another owner", activate.actor, activate.key)});
    return;
  }
  // A key that its previous owner hands over starts once that owner's
  // activation has ended.
  if (life.phase == KeyPhase::kAwaiting) {
    handovers_.defer(std::move(activate));
    return;
  }
  const std::optional<WritePlan> plan = write_plan(activate.actor, activate.key);
  if (!plan) {
    WriteFailure failure{WriteFailure::Kind::Unavailable,
                         fmt::format("no member hosts {}", activate.actor)};
    host_->observe(observer_event::WriteFailed{activate.actor, activate.key, false, failure.kind,
                                               failure.message});
    (void)std::move(activate.answer).send(std::move(failure));
    return;
  }
  replication_.activate(std::move(activate.answer), activate.actor, activate.key,
                        std::move(activate.initial), *plan, now_);
}

void Node::report_handoffs() {
  if (!drained_waiter_) return;
  std::vector<ActorKey> unfinished = handoff_.status();
  for (auto& [actor, keys] : group_unfinished(unfinished)) {
    host_->observe(observer_event::HandoffUnfinished{actor, std::move(keys)});
  }
  (void)std::move(*drained_waiter_).send(std::move(unfinished));
  drained_waiter_.reset();
}

void Node::track_activation(ActorKey key) {
  if (const KeyLife life = key_state(key); !life.owned_here()) let_go(key, way_out(life.owner, Move::kRelease));
  activations_.insert(std::move(key));
}

void Node::peer_event(const EnvelopeSender& transport, PeerEvent event, double now) {
  switch (event.kind) {
    case PeerEvent::Kind::Unreachable: {
      // First, so that the requests go on to another owner than the node.
      membership_->contact(event.node, now);
      std::vector<Undelivered> undelivered = std::move(event.undelivered);
      // Once this node sends the peer nothing more, what it sent since,
      // which waits for another dial, goes on elsewhere too.
      if (!membership_->is_live_member(event.node)) {
        for (Undelivered& waiting : transport.take_back(event.node, "actors")) {
          undelivered.push_back(std::move(waiting));
        }
      }
      route_undelivered(transport, event.node, std::move(undelivered));
      break;
    }
    case PeerEvent::Kind::Lost:
      // A connection found silent after this process stopped took with it
      // what the node wrote on it since it went on.
      for (const ActorKey& key : replication_.in_flight()) {
        if (const auto plan = write_plan(key.actor, key.key)) replication_.send_again_to(key, event.node, *plan, now_);
      }
      clients_.erase(event.node);
      clients_unaware_.erase(event.node);
      membership_->roster_lookup(event.node);
      host_->observe(observer_event::ConnectionLost{event.node});
      break;
  }
}

void Node::route_undelivered(const EnvelopeSender& transport, const NodeId& to,
                             std::vector<Undelivered> undelivered) {
  for (Undelivered& envelope : undelivered) {
    if (envelope.channel != "actors") continue;
    MsgResult<ActorsEnvelope> read = read_actors_envelope(envelope.payload);
    if (!read.ok()) continue;
    auto* routed = std::get_if<actors::Routed>(&read.value());
    if (routed == nullptr) continue;
    note_came_back(routed->request, to);
    if (answered_already(routed->request)) continue;
    const Duration timeout = write_timeout_of(actor_of(routed->request.command));
    send_actors(transport, retry_.undelivered(std::move(routed->request), to, timeout));
  }
}

}  // namespace quorl
