/*
 * Routes a node's envelopes to its peers and keeps one registered connection for each peer
 * identity. An envelope goes to a registered connection, waits in the queue of a dial to its
 * address, or is held for a client that has no address. register_connection hands waiting
 * envelopes to the connection that wins; dial_failed gives those addressed to a node back as
 * Unreachable events. One mutex guards the tables. Methods decide under it and report peer events,
 * spawn tasks and close connections after releasing it. Once close_all has set `closing`, no
 * envelope is queued and no connection registered.
 */
#include "net/pool.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "net/node_context.h"
#include "net/redial.h"
#include "net/runtime/os_random.h"
#include "net/runtime/task.h"

namespace quorl {

// The pool has to be owned by a shared_ptr from the start: send_remote, accept and
// register_connection pass shared_from_this() to the tasks they spawn.
std::shared_ptr<Pool> Pool::create(asio::io_context& context, TransportConfig config,
                                   InboxSender inbound) {
  return std::shared_ptr<Pool>(new Pool(context, std::move(config), std::move(inbound)));
}

Pool::Pool(asio::io_context& context, TransportConfig config, InboxSender inbound)
    : context_(context),
      config_(std::move(config)),
      inbound_(std::move(inbound)),
      stats_(std::make_shared<TransportStats>()),
      tables_(SeededHash::random()) {}

Result<void, std::string> Pool::send(const NodeContext& node, const SendTarget& target,
                                     std::string_view name, ByteView payload) {
  // The limit is inclusive and also binds what the node sends to itself.
  if (payload.size() > node.message_limit) {
    return fail(
        fmt::format("payload of {} bytes exceeds the limit of {}", payload.size(), node.message_limit));
  }
  // Only a target given by identity is recognised as the node itself; one given as an address
  // string goes to send_remote, even if the address is the node's own.
  if (const NodeId* peer = std::get_if<NodeId>(&target); peer && *peer == node.self) {
    // A node whose task is gone drops what it sends itself.
    (void)node.inbound.send(Local{std::string(name), Bytes(payload.begin(), payload.end())});
    return {};
  }
  node.pool->send_remote(target, name, payload);
  return {};
}

// Chooses under the lock between a live connection, an identity that is no longer served, and a
// dial that is new or already pending, then acts on the choice after the lock.
void Pool::send_remote(const SendTarget& target, std::string_view name, ByteView payload) {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<Connection> retired;
  std::optional<NodeId> lost;
  bool unreachable = false;
  struct NewDial {
    std::string address;
    uint64_t dial;
    WakePermit cancel;
  };
  std::optional<NewDial> new_dial;
  {
    std::lock_guard lock(mutex_);
    // Points into `target`, which outlives the locked block; null when the peer has no address to
    // dial.
    const std::string* dial_address = nullptr;
    if (const auto* address = std::get_if<std::string>(&target)) {
      if (auto found = tables_.connections_by_address.find(*address);
          found != tables_.connections_by_address.end()) {
        connection = found->second;
      }
      dial_address = address;
    } else {
      const NodeId& peer = std::get<NodeId>(target);
      if (auto found = tables_.connections.find(peer); found != tables_.connections.end()) {
        connection = found->second.connection;
      } else if (peer.address && tables_.connections_by_address.contains(*peer.address)) {
        // The address is served by another identity: a restarted node.
        unreachable = true;
      }
      if (peer.address) dial_address = &*peer.address;
    }
    // A connection that closed a moment ago, before its watcher took it out
    // of the tables, would drop the envelope, and a retired one would send
    // it to a peer that has gone: the envelope waits for a dial instead, as
    // if the watcher had come first.
    if (connection && (connection->is_closed() || connection->retired())) {
      // True only if the connection was still registered and the pool is not closing. The
      // watcher's own call then finds nothing, so Lost is reported once.
      if (forget_connection(*connection)) lost = connection->peer();
      // Leaves `connection` null, so the envelope takes the dial path below, while the old
      // connection is kept to be closed after the lock.
      retired = std::exchange(connection, nullptr);
    }
    if (!connection && !unreachable) {
      if (tables_.closing) return;
      if (!dial_address) {
        // A peer without an address is reached only over a connection it
        // opened: an answer to a client that has not dialled this node yet
        // waits for it, as long as the client would wait for the answer.
        if (const NodeId* peer = std::get_if<NodeId>(&target)) hold_for(*peer, name, payload);
        return;
      }
      // The first envelope for an address creates the entry and so starts the dial; later ones
      // only join its queue.
      auto [entry, inserted] = tables_.pending.try_emplace(*dial_address);
      entry->second.queue.push_back(
          QueuedEnvelope{std::string(name), target, Bytes(payload.begin(), payload.end())});
      if (inserted) {
        // The number tells this dial from later ones to the same address. If dial 7 is settled and
        // dial 8 takes its place, a late failure of dial 7 matches no entry and leaves the queue
        // of dial 8 alone.
        entry->second.dial = ++tables_.dials;
        // The task gets a copy of the entry's permit, the one register_connection notifies when a
        // connection makes the dial needless.
        new_dial.emplace(NewDial{*dial_address, entry->second.dial, entry->second.cancel});
      }
    }
  }
  if (retired) retired->request_close();
  // Reported before the new dial is spawned, so the loss of the old connection comes ahead of any
  // event of its successor.
  if (lost) report({PeerEvent::Kind::Lost, *lost});
  if (connection) {
    connection->send_envelope(name, payload);
  } else if (unreachable) {
    // The payload travels back inside the event, so the node can still send it elsewhere.
    report({PeerEvent::Kind::Unreachable, std::get<NodeId>(target),
            {Undelivered{std::string(name), Bytes(payload.begin(), payload.end())}}});
  } else if (new_dial) {
    spawn(context_, dial_task(shared_from_this(), std::move(new_dial->address), new_dial->dial,
                              std::move(new_dial->cancel), closing_));
  }
}

// Enters a connection whose peer is known, settles which one stays when there are two, and passes
// on what waited for the peer.
void Pool::register_connection(const std::shared_ptr<Connection>& connection, const NodeId& peer,
                               bool dialled, std::optional<std::string> dial_address) {
  std::shared_ptr<Connection> closed;  // the one that lost its place
  std::map<NodeId, std::vector<Undelivered>, NodeIdLess> unreachable;
  // Freed after the lock, with the envelopes it drops.
  std::vector<QueuedEnvelope> waiting;
  bool kept_existing = false;
  {
    std::unique_lock lock(mutex_);
    // Sends the late connection away: close_all has already collected the ones it closes and would
    // miss this one.
    if (tables_.closing) {
      lock.unlock();
      connection->mark_closed();
      return;
    }
    // Erased under the same lock that adds the table entry, so close_to_clients finds the client
    // in one of the two places.
    if (!peer.address) tables_.admitting.erase(peer);
    Registered& entry = tables_.connections[peer];
    // When each node accepted the other's dial before its own dial was
    // answered, both ends must keep the same one of the two connections:
    // the one the node with the smaller incarnation dialled. Otherwise the
    // newer connection replaces the older.
    const bool smaller = compare_incarnations(config_.incarnation, peer.incarnation) < 0;
    // Say this node has incarnation 3 and the peer 8: `smaller` is true, so an existing dialled
    // connection stays against a new accepted one. At the peer `smaller` is false, so it keeps the
    // one it accepted, which is the same connection. Two connections of the same direction do not
    // meet the condition, and the newer one wins.
    kept_existing = entry.connection && entry.dialled != dialled && entry.dialled == smaller;
    const std::shared_ptr<Connection>& kept = kept_existing ? entry.connection : connection;
    // The peer may have been dialled at another address than the one it names, so both are
    // settled. If they are equal, the second pass finds no dial or backoff left and only repeats
    // the assignment.
    for (const std::optional<std::string>* address : {&peer.address, &std::as_const(dial_address)}) {
      if (!*address) continue;
      if (auto pending = tables_.pending.find(**address); pending != tables_.pending.end()) {
        pending->second.cancel.notify();
        std::move(pending->second.queue.begin(), pending->second.queue.end(),
                  std::back_inserter(waiting));
        // With the entry gone, a failure that this dial reports later under its number has no
        // effect.
        tables_.pending.erase(pending);
      }
      if (auto backoff = tables_.backoff.find(**address); backoff != tables_.backoff.end()) {
        // A later failure at this address starts again from the first redial delay.
        tables_.backoff.erase(backoff);
      }
      tables_.connections_by_address.insert_or_assign(**address, kept);
    }
    if (kept_existing) {
      closed = connection;
    } else {
      // Null for a peer that had no connection, in which case nothing is closed below.
      closed = std::exchange(entry.connection, connection);
      entry.dialled = dialled;
    }
    // Held envelopes go out ahead of those that waited for a dial.
    for (HeldEnvelope& envelope : take_held(peer)) {
      kept->send_envelope(envelope.name, std::move(envelope.payload));
    }
    // Under the lock, so that they precede every envelope sent after this.
    std::vector<Undelivered>* rerouted = nullptr;
    for (QueuedEnvelope& envelope : waiting) {
      const NodeId* target = std::get_if<NodeId>(&envelope.target);
      // The address was answered by another identity than the one meant, such as a restarted node.
      // An envelope sent to a bare address accepts whoever answers.
      const bool elsewhere = target != nullptr && *target != peer;
      const bool reroutable = !config_.rerouted_channel.empty() && envelope.name == config_.rerouted_channel;
      if (elsewhere) {
        // References into a std::map survive later insertions, so `rerouted` stays valid while
        // other nodes are added.
        std::vector<Undelivered>& back = unreachable[*target];
        if (reroutable && rerouted == nullptr) rerouted = &back;
        back.push_back({std::move(envelope.name), std::move(envelope.payload)});
      } else if (reroutable && rerouted != nullptr) {
        // Behind an envelope that goes back, for the node to route them after it.
        rerouted->push_back({std::move(envelope.name), std::move(envelope.payload)});
      } else {
        kept->send_envelope(envelope.name, std::move(envelope.payload));
      }
    }
  }
  // Started after the waiting envelopes were handed over. A connection that lost to the existing
  // one is not run and gets no watcher.
  if (!kept_existing) connection->run();
  // The table now holds the other connection, so the watcher of a replaced one finds no match and
  // reports no Lost.
  if (closed) closed->mark_closed();
  for (auto& [node, undelivered] : unreachable) {
    report({PeerEvent::Kind::Unreachable, node, std::move(undelivered)});
  }
  if (!kept_existing) spawn(context_, watch_connection(shared_from_this(), peer, connection));
}

// Takes the address's queue and advances its redial delay. With a dial number it acts only if that
// dial is still the pending one; without a number it counts the failure even if nothing waits. The
// events are returned rather than reported, so the caller can choose what comes first.
std::vector<PeerEvent> Pool::dial_failed(std::string_view address, std::optional<uint64_t> dial) {
  const uint32_t permille = jitter_permille(random_u64());
  std::map<NodeId, std::vector<Undelivered>, NodeIdLess> dropped;
  std::vector<QueuedEnvelope> queue;
  {
    std::lock_guard lock(mutex_);
    auto pending = tables_.pending.find(address);
    if (dial && (pending == tables_.pending.end() || pending->second.dial != *dial)) return {};
    if (pending != tables_.pending.end()) {
      queue = std::move(pending->second.queue);
      tables_.pending.erase(pending);
    }
    for (QueuedEnvelope& envelope : queue) {
      // Envelopes for a bare address have no identity to report and are dropped here; fail_dial
      // tells the node of them with DialFailed.
      if (const NodeId* target = std::get_if<NodeId>(&envelope.target)) {
        dropped[*target].push_back({std::move(envelope.name), std::move(envelope.payload)});
      }
    }
    auto backoff = tables_.backoff.find(address);
    if (backoff == tables_.backoff.end()) {
      backoff = tables_.backoff.emplace(std::string(address), DialBackoff{}).first;
      backoff->second.delay = next_redial_delay(std::nullopt, config_.limits);
    } else {
      backoff->second.delay = next_redial_delay(backoff->second.delay, config_.limits);
    }
    // Jitter shifts only the retry time. The stored delay stays unscaled, so the next step grows
    // from the plain value.
    backoff->second.retry_at =
        instant_after(SteadyClock::now(), scale_duration(backoff->second.delay, permille));
  }
  std::vector<PeerEvent> events;
  for (auto& [node, undelivered] : dropped) {
    events.push_back({PeerEvent::Kind::Unreachable, node, std::move(undelivered)});
  }
  return events;
}

void Pool::fail_dial(std::string_view address, uint64_t dial, std::optional<std::string> why) {
  // Has to be asked first, as dial_failed takes the queue away.
  const bool tell = why && address_envelope_waits(address, dial);
  std::vector<PeerEvent> dropped = dial_failed(address, dial);
  // After the redial delay has advanced: the node sees the state that follows.
  if (tell) (void)inbound_.send(DialFailed{std::string(address), std::move(*why)});
  for (PeerEvent& event : dropped) report(std::move(event));
}

// Applies the tie rule of register_connection to a peer at its handshake. With incarnation 3 here
// and 8 there, the peer's connection is a duplicate if this node has dialled it or is dialling it
// now. The node with the larger or equal incarnation gets false at once.
bool Pool::is_duplicate(const NodeId& peer) {
  if (compare_incarnations(config_.incarnation, peer.incarnation) >= 0) return false;
  std::lock_guard lock(mutex_);
  if (auto registered = tables_.connections.find(peer); registered != tables_.connections.end()) {
    // An accepted connection does not count: a newer one of the same direction replaces it.
    return registered->second.dialled;
  }
  if (!peer.address || !tables_.pending.contains(*peer.address)) return false;
  // A dial that only waits out its redial delay does not count.
  auto backoff = tables_.backoff.find(*peer.address);
  return backoff == tables_.backoff.end() || backoff->second.retry_at <= SteadyClock::now();
}

// Once the pool is closing, the stream is dropped without a handshake.
void Pool::accept(ByteStream stream) {
  {
    std::lock_guard lock(mutex_);
    if (tables_.closing) return;
  }
  spawn(context_, handshake_inbound(shared_from_this(), std::make_unique<ByteStream>(std::move(stream)),
                                    closing_));
}

// May run twice: an orderly stop asks the connections to close, and the context's destructor then
// calls it with `abort` to end those still open.
void Pool::close_all(bool abort) {
  std::vector<std::shared_ptr<Connection>> open;
  std::optional<ByAddress<PendingDial>> dropped;  // freed after the lock, unwoken
  {
    std::lock_guard lock(mutex_);
    // Set under the lock that also empties the dials, so send_remote cannot add an entry
    // afterwards.
    tables_.closing = true;
    dropped.emplace(std::move(tables_.pending));
    // A moved-from container need not be empty, and all_closed relies on this one being so.
    tables_.pending.clear();
    open.reserve(tables_.connections.size());
    for (const auto& [peer, registered] : tables_.connections) open.push_back(registered.connection);
  }
  // Opened after `closing` is set, so a task it wakes already finds the pool closing.
  closing_.open();
  for (const std::shared_ptr<Connection>& connection : open) {
    if (abort) {
      connection->mark_closed();
    } else {
      connection->request_close();
    }
  }
}

// A closed connection its watcher has not yet removed counts as closed; empty tables give true.
bool Pool::all_closed() const {
  std::lock_guard lock(mutex_);
  return tables_.pending.empty() &&
         std::all_of(tables_.connections.begin(), tables_.connections.end(),
                     [](const auto& entry) { return entry.second.connection->is_closed(); });
}

// True only when a refusal begins. Changing the text of one in force gives false, as does lifting
// it with an empty optional.
bool Pool::refuse_clients(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  const bool newly = !tables_.client_refusal && reason;
  tables_.client_refusal = std::move(reason);
  return newly;
}

// Collects clients still in their handshake and registered peers without an address. The flag is
// set under the same lock, so drop_admitting knows that each client counted here is being waited
// for.
std::vector<NodeId> Pool::close_to_clients() {
  std::lock_guard lock(mutex_);
  tables_.closed_to_clients = true;
  std::vector<NodeId> clients(tables_.admitting.begin(), tables_.admitting.end());
  for (const auto& [peer, registered] : tables_.connections) {
    if (!peer.address && !registered.connection->is_closed()) clients.push_back(peer);
  }
  return clients;
}

void Pool::drop_admitting(const NodeId& client) {
  bool counted = false;
  {
    std::lock_guard lock(mutex_);
    // The erase stands first so that it happens whether or not the flag is set.
    counted = tables_.admitting.erase(client) > 0 && tables_.closed_to_clients;
  }
  // Such a client has no registered connection whose watcher could report it, so the node's wait
  // for it would otherwise not end here.
  if (counted) report({PeerEvent::Kind::Lost, client});
}

// Leaves the table entry to the watcher, which removes it and reports Lost once the connection has
// closed.
void Pool::disconnect(const NodeId& peer) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    if (auto found = tables_.connections.find(peer); found != tables_.connections.end()) {
      connection = found->second.connection;
    }
  }
  if (connection) connection->mark_closed();
}

PoolStats Pool::stats() const {
  PoolStats stats;
  {
    std::lock_guard lock(mutex_);
    stats.connections = static_cast<uint64_t>(
        std::count_if(tables_.connections.begin(), tables_.connections.end(),
                      [](const auto& entry) { return !entry.second.connection->is_closed(); }));
  }
  // Two independent counters, read without ordering: the pair need not belong to one moment.
  stats.bytes_sent = stats_->bytes_sent.load(std::memory_order_relaxed);
  stats.bytes_received = stats_->bytes_received.load(std::memory_order_relaxed);
  return stats;
}

uint64_t Pool::queued(const NodeId& peer) const {
  std::shared_ptr<Connection> connection;
  uint64_t waiting = 0;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = tables_.connections.find(peer); found != tables_.connections.end()) {
      connection = found->second.connection;
    } else if (peer.address) {
      if (const auto pending = tables_.pending.find(*peer.address); pending != tables_.pending.end()) {
        // Counts the payloads of the whole queue for the address, including those meant for
        // another identity there.
        for (const QueuedEnvelope& envelope : pending->second.queue) waiting += envelope.payload.size();
      }
    }
  }
  return connection ? connection->queued() : waiting;
}

// Envelopes still waiting for a dial are not included, nor are the bytes of closed connections,
// which would otherwise hold up an orderly stop.
uint64_t Pool::unsent() const {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [peer, registered] : tables_.connections) open.push_back(registered.connection);
  }
  uint64_t bytes = 0;
  for (const std::shared_ptr<Connection>& connection : open) {
    if (!connection->is_closed()) bytes += connection->queued();
  }
  return bytes;
}

// Takes only envelopes addressed to this very identity; those for the bare address stay queued.
std::vector<Undelivered> Pool::take_back(const NodeId& peer, std::string_view channel) {
  std::vector<Undelivered> taken;
  if (!peer.address) return taken;
  std::lock_guard lock(mutex_);
  const auto pending = tables_.pending.find(*peer.address);
  if (pending == tables_.pending.end()) return taken;
  std::vector<QueuedEnvelope> kept;
  for (QueuedEnvelope& envelope : pending->second.queue) {
    const NodeId* target = std::get_if<NodeId>(&envelope.target);
    if (target != nullptr && *target == peer && envelope.name == channel) {
      taken.push_back({std::move(envelope.name), std::move(envelope.payload)});
    } else {
      kept.push_back(std::move(envelope));
    }
  }
  // The entry stays even with an empty queue, so the dial goes on and later envelopes join it.
  pending->second.queue = std::move(kept);
  return taken;
}

std::optional<DialBackoff> Pool::redial_state(std::string_view address) const {
  std::lock_guard lock(mutex_);
  auto backoff = tables_.backoff.find(address);
  if (backoff == tables_.backoff.end()) return std::nullopt;
  return backoff->second;
}

// The time given may already have passed; nullopt means no failure is on record since the last
// success.
std::optional<SteadyInstant> Pool::retry_at(std::string_view address) const {
  std::optional<DialBackoff> state = redial_state(address);
  if (!state) return std::nullopt;
  return state->retry_at;
}

bool Pool::dial_waits(std::string_view address, uint64_t dial) const {
  std::lock_guard lock(mutex_);
  auto pending = tables_.pending.find(address);
  return pending != tables_.pending.end() && pending->second.dial == dial;
}

// Senders to a bare address get no Unreachable event, so fail_dial uses this to decide whether a
// DialFailed is due.
bool Pool::address_envelope_waits(std::string_view address, uint64_t dial) const {
  std::lock_guard lock(mutex_);
  auto pending = tables_.pending.find(address);
  return pending != tables_.pending.end() && pending->second.dial == dial &&
         std::any_of(pending->second.queue.begin(), pending->second.queue.end(),
                     [](const QueuedEnvelope& envelope) {
                       return std::holds_alternative<std::string>(envelope.target);
                     });
}

// The caller holds the mutex. Each entry expires a fixed time after it was added, so the oldest is
// in front and the sweep can stop at the first that is still valid.
void Pool::hold_for(const NodeId& peer, std::string_view name, ByteView payload) {
  const SteadyInstant now = SteadyClock::now();
  while (!tables_.held.empty() && tables_.held.front().until <= now) {
    tables_.held_bytes -= tables_.held.front().payload.size();
    tables_.held.pop_front();
  }
  // When the budget would be exceeded, the new envelope is dropped and the older ones stay; an
  // exact fit is accepted.
  if (tables_.held_bytes + payload.size() > kHeldBytes) return;
  tables_.held_bytes += payload.size();
  tables_.held.push_back(HeldEnvelope{peer, std::string(name), Bytes(payload.begin(), payload.end()),
                                      instant_after(now, kHoldForClient)});
}

// The caller holds the mutex. One pass removes the expired envelopes of every peer and gives the
// valid ones for `peer` in the order they were held.
std::vector<Pool::HeldEnvelope> Pool::take_held(const NodeId& peer) {
  std::vector<HeldEnvelope> taken;
  if (tables_.held.empty()) return taken;
  const SteadyInstant now = SteadyClock::now();
  std::erase_if(tables_.held, [&](HeldEnvelope& envelope) {
    if (envelope.peer != peer && envelope.until > now) return false;
    // Subtracted before the move below, which may leave the payload empty.
    tables_.held_bytes -= envelope.payload.size();
    if (envelope.peer == peer && envelope.until > now) taken.push_back(std::move(envelope));
    return true;
  });
  return taken;
}

// Without a hook the event is dropped, along with any envelopes in it.
void Pool::report(PeerEvent event) const {
  if (config_.peer_event_hook) config_.peer_event_hook(std::move(event));
}

// The caller holds the mutex and a shared_ptr of its own, as the erasures may release the last
// references in the tables. True means that the caller owes the node one Lost event.
bool Pool::forget_connection(const Connection& connection) {
  bool registered = false;
  if (auto found = tables_.connections.find(connection.peer());
      found != tables_.connections.end() && found->second.connection.get() == &connection) {
    tables_.connections.erase(found);
    registered = !tables_.closing;
  }
  std::erase_if(tables_.connections_by_address,
                [&](const auto& entry) { return entry.second.get() == &connection; });
  return registered;
}

// Takes connections out of the tables at once instead of waiting for their watchers, so the next
// send to such a peer no longer finds them.
void Pool::drop_stale_connections(SteadyInstant last_run, SteadyInstant now) {
  std::vector<std::shared_ptr<Connection>> stale;
  std::vector<NodeId> lost;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [peer, registered] : tables_.connections) {
      const Connection& connection = *registered.connection;
      if (connection.silent_past_watchdog(now) || connection.ended_by_stop(last_run, now)) {
        stale.push_back(registered.connection);
      }
    }
    // A second loop, because forget_connection erases from the map that the first one walks.
    for (const std::shared_ptr<Connection>& connection : stale) {
      if (forget_connection(*connection)) lost.push_back(connection->peer());
    }
  }
  for (const std::shared_ptr<Connection>& connection : stale) {
    connection->retire();
    connection->request_close();
  }
  for (const NodeId& peer : lost) report({PeerEvent::Kind::Lost, peer});
}

// Takes its arguments by value, so the coroutine keeps the pool and the connection alive until the
// connection closes.
asio::awaitable<void> Pool::watch_connection(std::shared_ptr<Pool> pool, NodeId peer,
                                             std::shared_ptr<Connection> connection) {
  co_await connection->closed();
  bool lost = false;
  {
    std::lock_guard lock(pool->mutex_);
    // False when the connection was replaced, already forgotten by another path, or closed with
    // the whole pool; no Lost is reported then.
    lost = pool->forget_connection(*connection);
  }
  if (lost) pool->report({PeerEvent::Kind::Lost, peer});
}

}  // namespace quorl
