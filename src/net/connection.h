// Connection: one established, handshaken link to a peer node.
//
// A started connection owns its multiplexer behind the connection lock and
// runs three tasks on the lane of its socket: a writer that sends whatever the
// multiplexer has to send (over TCP, what changes on the lane itself is sent
// by the connection once the lane is idle, the writer taking over only what
// the socket could not take), a reader that turns received frames into
// envelopes and posts them on the node's inbound channel, and a watchdog that
// pings the peer after `ping_after` of silence and ends the link when
// nothing follows within `ping_timeout` (bytes that come later, after the
// process was stopped, retire it: see retired()). The link ends on any I/O, frame or
// envelope error, a received close frame, a closed inbound channel or that
// silence; its closed flag is then set, once, and the tasks end. A graceful
// close sends what the windows allow, then a close frame, and ends the
// sending direction; the peer answers by closing its side.
//
// Before a connection starts, its two ends exchange handshake messages on
// stream 1 with the static operations below, inside the dialling or
// accepting task; those apply no time-out of their own.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>

#include "core/base/bytes.h"
#include "core/membership/node_id.h"
#include "core/base/result.h"
#include "net/connection_parts.h"
#include "net/inbox_event.h"
#include "net/runtime/lane_idle.h"
#include "net/runtime/task.h"
#include "net/runtime/wake_permit.h"
#include "net/runtime/watched_flag.h"
#include "net/wire/handshake.h"
#include "net/wire/mux.h"

namespace quorl {

class Connection : public std::enable_shared_from_this<Connection>, private LaneIdle::Work {
 public:
  // Builds the connection on the parts' stream (with the codec the handshake
  // set in the parts' mux); run() starts its tasks. Until then it queues what
  // it is sent, and reads nothing.
  static std::shared_ptr<Connection> create(ConnectionParts parts, NodeId peer, InboxSender inbound);

  // Starts the tasks and returns at once. Called once.
  void run();

  // create() and run().
  static std::shared_ptr<Connection> start(ConnectionParts parts, NodeId peer, InboxSender inbound);

  // Writes one handshake message on stream 1, with whatever the mux owes
  // the peer (pongs, window updates).
  static asio::awaitable<Result<void, std::error_code>> send_handshake(ConnectionParts& parts,
                                                                      const Handshake& message);

  // Reads until the first envelope arrives and decodes it as a handshake
  // message. An envelope on stream 3 or 5 first is an error; further
  // envelopes of the same frame are dropped.
  static asio::awaitable<Result<Handshake, HandshakeError>> recv_handshake(ConnectionParts& parts);

  // Sends a last handshake message (a refusal), then the close frame, ends
  // the sending direction and drops the stream. Never fails.
  static asio::awaitable<void> refuse(ConnectionParts parts, Handshake message);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const NodeId& peer() const { return peer_; }
  const std::shared_ptr<TransportStats>& stats() const { return stats_; }

  // Queues an envelope on stream 5 for "replication", else on stream 3. It
  // never waits for the socket; on a closed connection it does nothing. A
  // peer that lets more than limits.backlog() bytes pile up here has its
  // connection closed at once.
  void send_envelope(std::string_view name, Bytes payload);
  void send_envelope(std::string_view name, ByteView payload);

  // The envelope bytes queued here and not yet framed.
  uint64_t queued() const;

  // Returns the credit of an envelope the node has taken from `stream`: the
  // writer sends it with its next flush. Takes no lock.
  void release(StreamId stream, uint64_t credit);

  // Ends the connection at once: unsent bytes are dropped.
  void mark_closed();

  // Closes gracefully: the writer sends what it can, then the close frame.
  void request_close();

  bool is_closed() const { return closed_.get(); }

  // Whether the link is known to end: its watchdog's time passed. The pool
  // sends nothing more on it, and closes it gracefully, so that what the
  // peer sent before is still read. Any thread.
  bool retired() const { return retired_.load(std::memory_order_acquire); }
  void retire();

  // Whether the watchdog would have ended the link by `now`: the reader has
  // waited for bytes for ping_after and ping_timeout. The watchdog is that
  // late only when the process (or the connection's lane) was stopped
  // meanwhile, and the peer's, which waited as long for this node's bytes,
  // has ended the link at its end by then. Any thread.
  bool silent_past_watchdog(SteadyInstant now) const;
  // Whether the peer's watchdog has ended the link by `now`, this process
  // having run nothing since `last_run`, when it was stopped: ping_after
  // and ping_timeout have passed since then, and since the link began (one
  // that began once the process went on is new). The reader may have read
  // what the peer sent before it ended the link, once the process went on,
  // and so not be silent. Any thread.
  bool ended_by_stop(SteadyInstant last_run, SteadyInstant now) const;

  // Returns once the connection is closed.
  asio::awaitable<void> closed() const { return closed_.wait_for(true); }

 private:
  struct Silence;

  // What the tasks take over when they start.
  struct Unstarted {
    ByteStream stream;
    FrameReader reader;
    Limits limits;
    InboxSender inbound;
  };

  Connection(NodeId peer, Mux mux, std::shared_ptr<TransportStats> stats, Unstarted unstarted);

  void queue_ping();

  // Whether the watchdog ends a link whose reader has waited since `since`
  // by `now`: ping_after and ping_timeout have passed.
  bool past_watchdog(SteadyInstant since, SteadyInstant now) const;

  // After an envelope was queued: wakes the writer, or closes the
  // connection when the queue has passed the backlog.
  void after_queued(bool overrun);

  // Wakes the writer for a change it has to flush, unless an earlier change
  // since its last flush already did. A change on the connection's own lane
  // is flushed once the lane has nothing else ready (see LaneIdle), with
  // whatever the lane's tasks queued meanwhile.
  void wake_writer();

  // The lane's idle work: writes what the mux has to send at once, when the
  // writer waits with nothing unsent; else wakes the writer.
  void on_lane_idle() override;
  // The lane to defer a flush to: this connection's, when the caller runs
  // on it and the stream is plain TCP; else null.
  LaneIdle* deferring_lane() const;

  // The index of `stream` in released_.
  static size_t released_index(StreamId stream);

  // Under the connection lock: hands the released credit to the mux, then
  // adds every frame it can send now to `out`.
  void flush_into(OutFrames& out, bool& close_requested);

  // The tasks hold the connection: they are coroutines of their own, not
  // of a member call.
  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self,
                                          std::shared_ptr<ByteStream> stream);
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self,
                                         std::shared_ptr<ByteStream> stream, FrameReader reader,
                                         InboxSender inbound, std::shared_ptr<Silence> silence);
  static asio::awaitable<void> watch_silence(std::shared_ptr<Connection> self, Limits limits,
                                             std::shared_ptr<Silence> silence);

  const NodeId peer_;
  const std::shared_ptr<TransportStats> stats_;
  const Duration ping_after_;
  const Duration ping_timeout_;
  WatchedFlag closed_;
  std::atomic<bool> retired_{false};
  WakePermit wake_;  // the writer's
  // Whether a change since the writer's last flush has woken it: the writer
  // clears it before it flushes, so the changes after that wake it anew.
  std::atomic<bool> flush_due_{false};
  // Credit the node released and the writer has not yet handed to the mux,
  // for the streams 1, 3 and 5: a release takes no lock.
  std::array<std::atomic<uint64_t>, 3> released_{};

  // Set by run(), before `started_`: the lane of the tasks and the stream
  // the idle flush writes to.
  asio::io_context* lane_ = nullptr;
  // Plain TCP only. Weak: the socket closes once the tasks that hold it end.
  std::weak_ptr<ByteStream> direct_stream_;
  bool plain_tcp_ = false;
  std::atomic<bool> started_{false};
  // Set by run(), before `started_`: when the link began.
  SteadyInstant began_{};
  // Set by run(), before `started_`: the reader's waits.
  std::shared_ptr<const Silence> silence_;
  // Used on the lane's thread only: whether a flush waits for the lane's
  // idle moment, whether the writer waits for a wake with nothing unsent,
  // and the bytes a flush there could not write, which the writer sends
  // before anything else.
  bool idle_flush_due_ = false;
  bool writer_parked_ = false;
  Bytes unsent_;
  OutFrames direct_out_;
  std::vector<asio::const_buffer> direct_pieces_;

  mutable std::mutex mutex_;  // the connection lock: guards what follows
  Mux mux_;
  bool close_requested_ = false;
  std::vector<Task> tasks_;
  std::optional<Unstarted> unstarted_;  // until run()
};

}  // namespace quorl
