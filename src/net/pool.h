// Pool: where a node's envelopes meet its connections.
//
// The node sends every envelope through Pool::send, naming the peer by its
// NodeId or, before it knows the peer's identity, by address alone. The pool
// hands an envelope for the node itself to the node's own inbound channel,
// writes one for a connected peer onto that peer's connection, and otherwise
// queues it behind a dial to the peer's address, starting that dial when none
// is under way. Dials and inbound handshakes end in register_connection,
// which files the new connection under the peer's identity and addresses,
// writes the envelopes that waited for it and closes the connection it
// replaces; a failed dial drops its queue and makes the next dial to that
// address wait a growing, jittered delay.
//
// A leaving node closes itself to clients: it refuses their hellos from then
// on and learns which clients it let in before, so that it waits for them.
//
// One connection per peer survives when two nodes dial each other at once:
// the node with the smaller incarnation refuses the other's inbound
// connection as a duplicate and keeps its own dial (is_duplicate).
//
// The pool reports to its node only through the peer-event hook: Unreachable
// for a node identity whose envelopes it dropped undelivered (they come with
// the event, for the node to send on elsewhere), Lost for a registered
// connection that closed while the pool was open.
//
// One lock guards the tables. It is held only for table work, never across a
// wait, a socket write, a spawn or a hook call, and it is taken before a
// connection's lock, never after: so the envelopes that waited for a dial
// reach its connection before any envelope sent after its registration.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "core/base/bytes.h"
#include "core/membership/node_id.h"
#include "core/base/result.h"
#include "net/byte_stream.h"
#include "net/connection.h"
#include "net/inbox_event.h"
#include "net/runtime/clock.h"
#include "net/runtime/wake_permit.h"
#include "net/runtime/watched_flag.h"
#include "net/seeded_hash.h"
#include "net/send_target.h"
#include "net/transport_config.h"
#include "net/transport_stats.h"

namespace quorl {

struct NodeContext;

// What Pool::stats reports.
struct PoolStats {
  uint64_t connections = 0;  // registered and not closed
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;

  friend bool operator==(const PoolStats&, const PoolStats&) = default;
};

// The redial state of an address whose dials failed.
struct DialBackoff {
  Duration delay;          // the last delay, before jitter
  SteadyInstant retry_at;  // no dial to the address starts before this
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Dials, inbound handshakes and watchers run on `context`'s threads.
  static std::shared_ptr<Pool> create(asio::io_context& context, TransportConfig config,
                                      InboxSender inbound);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sends one envelope on `name`'s channel, copying name and payload: to the
  // node itself as a Local event, else through send_remote. A payload over
  // the node's message limit is refused with its text and nothing is sent;
  // otherwise the envelope is written, queued or dropped, and the node learns
  // of drops only through Unreachable events.
  static Result<void, std::string> send(const NodeContext& node, const SendTarget& target,
                                        std::string_view name, ByteView payload);

  // The part of send that deals with other nodes.
  void send_remote(const SendTarget& target, std::string_view name, ByteView payload);

  // Files a new connection under `peer` (dialled by this node or accepted)
  // and the addresses it serves: the peer's own and, for a dial, the address
  // the dial was for (before any address map), writes the envelopes that
  // waited for a dial to those addresses, then runs it; a connection it
  // replaces is closed. A connection is filed before it runs, so that the
  // node can answer whatever it reads over it.
  //
  // Between a dialled and an accepted connection to the same peer, the one
  // the node with the smaller incarnation dialled stays, whichever came
  // first, so that both ends keep the same one. While the pool is closing the
  // connection is closed at once instead.
  void register_connection(const std::shared_ptr<Connection>& connection, const NodeId& peer,
                           bool dialled, std::optional<std::string> dial_address);

  // Drops the address's waiting envelopes and advances its redial delay;
  // returns an Unreachable event for each identity whose envelopes were
  // dropped, carrying them, in NodeId order.
  // Given a dial's number, only while that dial still waits at the address:
  // a dial whose queue a registration took over ends in a failure of its own
  // that must leave a newer dial to the address alone.
  std::vector<PeerEvent> dial_failed(std::string_view address,
                                  std::optional<uint64_t> dial = std::nullopt);

  // dial_failed, then reports its events. Between the
  // two, when an envelope sent to the address alone waited for the dial, the
  // node gets DialFailed with `why` (unless none is given: a refusal told it
  // already).
  void fail_dial(std::string_view address, uint64_t dial, std::optional<std::string> why);

  // Whether an inbound connection from `peer` duplicates the one this node
  // is making to it: only a node whose incarnation is the smaller says yes.
  bool is_duplicate(const NodeId& peer);

  // Takes an accepted stream (after TLS, when used) and starts its inbound
  // handshake, unless the pool is closing: then the stream closes.
  void accept(ByteStream stream);

  // Drops every waiting dial and its envelopes, ends every dial and inbound
  // handshake, and closes every registered connection: at once with `abort`,
  // else in order (what the windows allow, then a close frame). Nothing is
  // reported.
  void close_all(bool abort);

  // True when no dial waits and every registered connection is closed.
  bool all_closed() const;

  PoolStats stats() const;

  // The envelope bytes waiting to go to `peer`: queued on its connection and
  // not yet framed, or held for a dial to its address.
  uint64_t queued(const NodeId& peer) const;
  // The envelope bytes the open connections hold and have not framed yet:
  // what the peers' windows hold back.
  uint64_t unsent() const;

  // While set, the hello of a client (a peer without an address) is refused
  // with `reason`: the node cannot serve clients, as when its member table
  // no longer fits one message. None lets clients in again. True when
  // clients were let in before and are refused now.
  bool refuse_clients(std::optional<std::string> reason);

  // Refuses every client's hello from now on with kLeavingNode, for good,
  // and returns the clients let in before: those with a registered
  // connection still open and those whose hello-ack is on its way. A
  // leaving node waits for each of them to learn of its leave, whose word
  // comes behind whatever the client wrote to it before; a client let in
  // after the node's last look would write to a node that no longer reads.
  std::vector<NodeId> close_to_clients();

  // Closes the connection registered for `peer`, if any, at once; the peer
  // may dial again.
  void disconnect(const NodeId& peer);

  // Takes out of the tables, retires and closes gracefully (what the peer
  // sent before is still read), and reports Lost, every registered
  // connection whose watchdog would have ended it by `now`
  // (Connection::silent_past_watchdog), or whose peer's watchdog has, the
  // process having run nothing since `last_run` (Connection::ended_by_stop):
  // after the process was stopped, the peers have closed their ends, and an
  // envelope written there would be lost unseen. The envelopes sent next
  // wait for new dials. For the node task, after a turn that came late.
  void drop_stale_connections(SteadyInstant last_run, SteadyInstant now);

  const TransportConfig& config() const { return config_; }

  // Takes the envelopes on `channel` for `peer` out of the queue of the dial
  // to its address, in the order sent; the dial goes on.
  std::vector<Undelivered> take_back(const NodeId& peer, std::string_view channel);

  // The redial state of an address, when its last dial failed.
  std::optional<DialBackoff> redial_state(std::string_view address) const;

 private:
  // An envelope waiting for a dial.
  struct QueuedEnvelope {
    std::string name;
    SendTarget target;
    Bytes payload;
  };

  struct PendingDial {
    std::vector<QueuedEnvelope> queue;  // in the order of sending
    WakePermit cancel;                  // the dial's notifier: ends the dial
    uint64_t dial = 0;                  // which dial of the pool waits here
  };

  struct Registered {
    std::shared_ptr<Connection> connection;
    bool dialled = false;
  };

  // An envelope for a peer without an address that has no connection to
  // this node: the peer alone can open one.
  struct HeldEnvelope {
    NodeId peer;
    std::string name;
    Bytes payload;
    SteadyInstant until;
  };

  // How long an envelope waits for a peer without an address to connect:
  // as long as an ask waits for its answer by default. And how many bytes
  // wait so at most, for every such peer together; past that, the next
  // one is dropped.
  static constexpr Duration kHoldForClient = Duration::from_millis(10000);
  static constexpr size_t kHeldBytes = size_t{8} << 20;

  template <class Value>
  using ByAddress = std::unordered_map<std::string, Value, SeededHash, std::equal_to<>>;

  // Only ever touched under the lock.
  struct Tables {
    explicit Tables(const SeededHash& hash)
        : connections(0, hash), connections_by_address(0, hash), pending(0, hash), backoff(0, hash) {}

    std::unordered_map<NodeId, Registered, SeededHash> connections;
    // Each peer's own address and each address a dial was made for.
    ByAddress<std::shared_ptr<Connection>> connections_by_address;
    ByAddress<PendingDial> pending;
    ByAddress<DialBackoff> backoff;
    uint64_t dials = 0;  // the dials started: the last one's number
    // In the order sent; their payloads' bytes.
    std::deque<HeldEnvelope> held;
    size_t held_bytes = 0;
    bool closing = false;
    std::optional<std::string> client_refusal;
    bool closed_to_clients = false;
    // The clients answered with a hello-ack whose connection is not
    // registered yet.
    std::set<NodeId, NodeIdLess> admitting;
  };

  Pool(asio::io_context& context, TransportConfig config, InboxSender inbound);

  void report(PeerEvent event) const;
  // Under the lock: keeps an envelope for `peer`, which has no address and
  // no connection, until it connects, for kHoldForClient at most.
  void hold_for(const NodeId& peer, std::string_view name, ByteView payload);
  // Under the lock: takes the envelopes kept for `peer`, in the order sent,
  // and drops those that waited too long.
  std::vector<HeldEnvelope> take_held(const NodeId& peer);
  // A client whose hello-ack could not be sent: it wrote nothing here. A
  // leaving node that counted it in is told it is Lost.
  void drop_admitting(const NodeId& client);
  // Under the lock: takes `connection` out of the tables; whether it was
  // its peer's registered connection while the pool was open, which makes
  // its end a Lost.
  bool forget_connection(const Connection& connection);
  // The instant before which no dial to `address` starts.
  std::optional<SteadyInstant> retry_at(std::string_view address) const;
  // Whether dial `dial` still waits at the address: no registration took
  // its queue over.
  bool dial_waits(std::string_view address, uint64_t dial) const;
  // Whether an envelope sent to the address alone waits for dial `dial`.
  bool address_envelope_waits(std::string_view address, uint64_t dial) const;

  // Dial number `dial` to `address`, ended early by its own notifier (a
  // registration took its queue over) or by the pool's (close_all).
  static asio::awaitable<void> dial_task(std::shared_ptr<Pool> pool, std::string address,
                                         uint64_t dial, WakePermit cancel, Latch closing);
  // The acceptor's side of the hello exchange on an accepted stream.
  static asio::awaitable<void> handshake_inbound(std::shared_ptr<Pool> pool,
                                                 std::unique_ptr<ByteStream> stream, Latch closing);
  // The answer to a hello: HelloAck, or the refusal.
  Handshake answer_to(const Hello& hello);
  static asio::awaitable<void> answer_hello(std::shared_ptr<Pool> pool,
                                            std::unique_ptr<ByteStream> stream);
  // Removes a registered connection from the tables once it closes and
  // reports its peer Lost.
  static asio::awaitable<void> watch_connection(std::shared_ptr<Pool> pool, NodeId peer,
                                                std::shared_ptr<Connection> connection);

  asio::io_context& context_;
  const TransportConfig config_;
  const InboxSender inbound_;
  const std::shared_ptr<TransportStats> stats_;
  // The wake-all notifier of close_all. A latch: a dial or inbound handshake
  // that starts waiting on it after close_all ends at once.
  const Latch closing_;

  mutable std::mutex mutex_;  // the pool lock: guards tables_
  Tables tables_;
};

}  // namespace quorl
