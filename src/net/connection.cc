#include "net/connection.h"

#include <utility>

#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/base/invariant.h"
#include "net/runtime/clock.h"
#include "net/runtime/steady_timer.h"

namespace quorl {

namespace {

// The reader's block: it reads up to this much per call.
constexpr size_t kReadBlock = 262144;

}  // namespace

// When the reader last started to wait for bytes, for the watchdog; both
// use it on the connection's lane, and silent_past_watchdog reads whether
// and since when the reader waits from any thread.
struct Connection::Silence {
  std::atomic<bool> reading{false};
  uint64_t wait = 0;  // counts the waits, so that a ping belongs to one
  std::atomic<SteadyClock::duration::rep> since_ticks{0};

  void start_wait() {
    ++wait;
    since_ticks.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    reading.store(true, std::memory_order_release);
  }
  SteadyInstant since() const {
    return SteadyInstant(SteadyClock::duration(since_ticks.load(std::memory_order_relaxed)));
  }
};

Connection::Connection(NodeId peer, Mux mux, std::shared_ptr<TransportStats> stats,
                       Unstarted unstarted)
    : peer_(std::move(peer)),
      stats_(std::move(stats)),
      ping_after_(unstarted.limits.ping_after),
      ping_timeout_(unstarted.limits.ping_timeout),
      mux_(std::move(mux)),
      unstarted_(std::move(unstarted)) {}

std::shared_ptr<Connection> Connection::create(ConnectionParts parts, NodeId peer, InboxSender inbound) {
  return std::shared_ptr<Connection>(new Connection(
      std::move(peer), std::move(parts.mux), std::move(parts.stats),
      Unstarted{std::move(parts.stream), std::move(parts.reader), parts.limits, std::move(inbound)}));
}

std::shared_ptr<Connection> Connection::start(ConnectionParts parts, NodeId peer, InboxSender inbound) {
  std::shared_ptr<Connection> connection = create(std::move(parts), std::move(peer), std::move(inbound));
  connection->run();
  return connection;
}

void Connection::run() {
  std::optional<Unstarted> unstarted;
  {
    std::lock_guard lock(mutex_);
    unstarted.swap(unstarted_);
  }
  if (!unstarted) invariant_broken("a connection runs once");
  auto stream = std::make_shared<ByteStream>(std::move(unstarted->stream));
  auto silence = std::make_shared<Silence>();
  const LaneExecutor lane = context_of(stream->socket().get_executor()).get_executor();
  std::shared_ptr<Connection> self = shared_from_this();
  lane_ = &context_of(stream->socket().get_executor());
  silence_ = silence;
  began_ = SteadyClock::now();
  if (!stream->is_tls()) {
    direct_stream_ = stream;
    plain_tcp_ = true;
  }
  started_.store(true, std::memory_order_release);
  // A spawn may run the task at once, up to its first wait, so no lock is
  // held across it.
  std::vector<Task> tasks;
  tasks.push_back(spawn(lane, write_loop(self, stream)));
  tasks.push_back(spawn(lane, read_loop(self, stream, std::move(unstarted->reader),
                                          std::move(unstarted->inbound), silence)));
  tasks.push_back(spawn(lane, watch_silence(self, unstarted->limits, silence)));
  {
    std::lock_guard lock(mutex_);
    tasks_ = tasks;
  }
  // A close that came before the tasks were recorded aborted none of them.
  if (is_closed()) {
    for (const Task& task : tasks) task.abort();
  }
}

void Connection::send_envelope(std::string_view name, Bytes payload) {
  if (is_closed()) return;
  bool overrun;
  {
    std::lock_guard lock(mutex_);
    mux_.write_envelope(stream_of_name(name), name, std::move(payload));
    overrun = mux_.queued() > mux_.limits().backlog();
  }
  after_queued(overrun);
}

void Connection::send_envelope(std::string_view name, ByteView payload) {
  if (is_closed()) return;
  bool overrun;
  {
    std::lock_guard lock(mutex_);
    mux_.write_envelope(stream_of_name(name), name, payload);
    overrun = mux_.queued() > mux_.limits().backlog();
  }
  after_queued(overrun);
}

void Connection::retire() {
  retired_.store(true, std::memory_order_release);
}

bool Connection::past_watchdog(SteadyInstant since, SteadyInstant now) const {
  return now >= instant_after(instant_after(since, ping_after_), ping_timeout_);
}

bool Connection::silent_past_watchdog(SteadyInstant now) const {
  if (!started_.load(std::memory_order_acquire)) return false;
  if (!silence_->reading.load(std::memory_order_acquire)) return false;
  return past_watchdog(silence_->since(), now);
}

bool Connection::ended_by_stop(SteadyInstant last_run, SteadyInstant now) const {
  if (!started_.load(std::memory_order_acquire)) return false;
  return past_watchdog(last_run, now) && past_watchdog(began_, now);
}

uint64_t Connection::queued() const {
  std::lock_guard lock(mutex_);
  return mux_.queued();
}

void Connection::after_queued(bool overrun) {
  if (overrun) {
    mark_closed();
    return;
  }
  wake_writer();
}

void Connection::release(StreamId stream, uint64_t credit) {
  released_[released_index(stream)].fetch_add(credit, std::memory_order_relaxed);
  wake_writer();
}

size_t Connection::released_index(StreamId stream) {
  switch (stream) {
    case kHandshakeStream: return 0;
    case kChannelStream: return 1;
    case kReplicationStream: return 2;
    default: invariant_broken("a record comes from a stream of this mux");
  }
}

void Connection::wake_writer() {
  if (flush_due_.exchange(true, std::memory_order_acq_rel)) return;
  if (LaneIdle* lane = deferring_lane()) {
    if (!std::exchange(idle_flush_due_, true)) {
      // The aliasing pointer: the base is private.
      lane->defer(std::shared_ptr<LaneIdle::Work>(shared_from_this(), static_cast<LaneIdle::Work*>(this)));
    }
    return;
  }
  wake_.notify();
}

LaneIdle* Connection::deferring_lane() const {
  if (!started_.load(std::memory_order_acquire) || !plain_tcp_) return nullptr;
  LaneIdle* lane = LaneIdle::here();
  if (lane == nullptr || !lane_->get_executor().running_in_this_thread()) return nullptr;
  return lane;
}

void Connection::on_lane_idle() {
  idle_flush_due_ = false;
  if (is_closed()) return;
  if (!writer_parked_ || !unsent_.empty()) {
    wake_.notify();
    return;
  }
  const std::shared_ptr<ByteStream> stream = direct_stream_.lock();
  if (!stream) return;
  bool close_requested = false;
  flush_into(direct_out_, close_requested);
  if (!direct_out_.empty()) {
    direct_pieces_.clear();
    direct_out_.for_each_piece(
        [&](ByteView piece) { direct_pieces_.emplace_back(piece.data(), piece.size()); });
    std::error_code error;
    size_t written = stream->write_now(direct_pieces_, error);
    if (error) {
      direct_out_.clear();
      mark_closed();
      return;
    }
    stats_->bytes_sent += written;
    if (written < direct_out_.size()) {
      // The socket is full: the writer sends the rest, then goes on.
      for (const asio::const_buffer& piece : direct_pieces_) {
        if (written >= piece.size()) {
          written -= piece.size();
          continue;
        }
        const auto* bytes = static_cast<const uint8_t*>(piece.data());
        unsent_.insert(unsent_.end(), bytes + written, bytes + piece.size());
        written = 0;
      }
      wake_.notify();
    }
    direct_out_.clear();
  }
  // The close frame goes from the writer, after what the flush wrote.
  if (close_requested) wake_.notify();
}

void Connection::flush_into(OutFrames& out, bool& close_requested) {
  // Acquires what the changes that found the flag set did before they
  // skipped their wake, so this flush takes them in.
  flush_due_.exchange(false, std::memory_order_acq_rel);
  std::lock_guard lock(mutex_);
  for (const StreamId stream : {kHandshakeStream, kChannelStream, kReplicationStream}) {
    const uint64_t credit = released_[released_index(stream)].exchange(0, std::memory_order_relaxed);
    if (credit != 0) mux_.release(stream, credit);
  }
  mux_.flush_into(out);
  close_requested = close_requested_;
}

void Connection::queue_ping() {
  {
    std::lock_guard lock(mutex_);
    mux_.queue_ping();
  }
  wake_writer();
}

void Connection::request_close() {
  {
    std::lock_guard lock(mutex_);
    close_requested_ = true;
  }
  wake_writer();
}

void Connection::mark_closed() {
  closed_.set(true);
  wake_.notify();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks = tasks_;
  }
  for (const Task& task : tasks) task.abort();
}

asio::awaitable<void> Connection::write_loop(std::shared_ptr<Connection> self,
                                             std::shared_ptr<ByteStream> stream) {
  OutFrames out;
  std::vector<asio::const_buffer> pieces;
  Bytes scratch;
  for (;;) {
    if (self->is_closed()) co_return;
    if (!self->unsent_.empty()) {
      // What an idle flush could not write goes first.
      Bytes unsent = std::exchange(self->unsent_, {});
      const std::error_code error = co_await stream->write_all(asio::buffer(unsent));
      if (error) {
        self->mark_closed();
        co_return;
      }
      self->stats_->bytes_sent += unsent.size();
    }
    // Everything the mux can send goes out before the writer waits again,
    // each flush in one write.
    bool close_requested = false;
    for (;;) {
      self->flush_into(out, close_requested);
      if (out.empty()) break;
      pieces.clear();
      out.for_each_piece([&](ByteView piece) { pieces.emplace_back(piece.data(), piece.size()); });
      const std::error_code error = co_await stream->write_all(pieces, scratch);
      if (error) {
        self->mark_closed();
        co_return;
      }
      self->stats_->bytes_sent += out.size();
      out.clear();
      // No change since this flush began left the mux anything new to send:
      // the writer goes to wait without taking the lock for an empty flush.
      if (!self->flush_due_.load(std::memory_order_acquire)) break;
    }
    if (close_requested) {
      // Whatever the windows hold back is dropped; the peer answers the
      // close frame by closing, and the reader then sees the end.
      co_await stream->write_all(asio::buffer(kCloseFrame));
      stream->shutdown_send();
      co_return;
    }
    self->writer_parked_ = true;
    co_await self->wake_.wait();
    self->writer_parked_ = false;
  }
}

asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self,
                                            std::shared_ptr<ByteStream> stream, FrameReader reader,
                                            InboxSender inbound, std::shared_ptr<Silence> silence) {
  // However the reader ends, even by an abort, the connection is closed.
  struct CloseOnEnd {
    Connection& connection;
    ~CloseOnEnd() { connection.mark_closed(); }
  } close_on_end{*self};

  std::vector<Envelope> envelopes;
  std::vector<InboxEvent> events;
  bool output_pending = false;  // the frames read since the last wait left the mux something to send
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) co_return;
    if (!next.value()) {
      // Pongs, window updates and credits of the frames just read go out
      // before the reader waits; a writer with nothing to send sleeps on.
      if (std::exchange(output_pending, false)) self->wake_writer();
      silence->start_wait();
      const std::span<uint8_t> room = reader.prepare(kReadBlock);
      const auto [error, read] = co_await stream->read_some(asio::buffer(room.data(), room.size()));
      silence->reading.store(false, std::memory_order_relaxed);
      if (error || read == 0) co_return;
      // Bytes that come once the watchdog would have ended the link do not
      // save it, however late the watchdog runs: the process was stopped
      // meanwhile, and the peer's watchdog, which heard nothing from it
      // either, has ended the link at its end. What the peer sent before
      // is still read; nothing more is sent.
      if (self->past_watchdog(silence->since(), SteadyClock::now())) self->retire();
      self->stats_->bytes_received += read;
      reader.commit(read);
      continue;
    }
    const FrameView& frame = *next.value();
    if (frame.type == FrameType::Close) co_return;
    envelopes.clear();
    bool received;
    {
      std::lock_guard lock(self->mutex_);
      received = self->mux_.receive_into(frame, envelopes).ok();
      output_pending = output_pending || self->mux_.has_frames_to_send();
    }
    if (!received) co_return;
    // One post for the frame's envelopes; a handshake message after the
    // handshake ends the connection, after the envelopes before it.
    events.clear();
    bool handshake_message = false;
    for (Envelope& envelope : envelopes) {
      if (envelope.stream == kHandshakeStream) {
        handshake_message = true;
        break;
      }
      events.emplace_back(Received{std::move(envelope.name), std::move(envelope.payload),
                                   envelope.stream, envelope.credit, self});
    }
    if (!events.empty() && !inbound.send_all(events)) co_return;
    if (handshake_message) co_return;
  }
}

asio::awaitable<void> Connection::watch_silence(std::shared_ptr<Connection> self, Limits limits,
                                                std::shared_ptr<Silence> silence) {
  SteadyTimer timer(co_await asio::this_coro::executor);
  uint64_t pinged_wait = 0;  // the wait for bytes a ping was sent in
  for (;;) {
    enum class Due { kLook, kPing, kEnd } due = Due::kLook;
    const uint64_t wait = silence->wait;
    if (!silence->reading.load(std::memory_order_relaxed)) {
      timer.expires_at(deadline_after(limits.ping_after));
    } else if (pinged_wait != wait) {
      due = Due::kPing;
      timer.expires_at(instant_after(silence->since(), limits.ping_after));
    } else {
      due = Due::kEnd;
      timer.expires_at(instant_after(instant_after(silence->since(), limits.ping_after), limits.ping_timeout));
    }
    co_await timer.async_wait(asio::use_awaitable);
    // Bytes came, or the reader is in another wait by now: nothing is due.
    if (!silence->reading.load(std::memory_order_relaxed) || silence->wait != wait) continue;
    if (due == Due::kPing) {
      self->queue_ping();
      pinged_wait = wait;
    } else if (due == Due::kEnd) {
      self->mark_closed();
      co_return;
    }
  }
}

}  // namespace quorl
