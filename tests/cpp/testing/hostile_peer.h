// A peer that completes a normal hello with a node and then sends whatever
// envelopes the test crafts, returning credit only when the test says so.
// It frames through the transport's own multiplexer; everything above the
// frames (identities, message fields, counts) is the test's to choose.
//
// It runs on the test's thread with a blocking socket, each wait bounded by
// kPatience, so that a test can drive a node by hand between its steps.
#pragma once

#include <poll.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "net/wire/frame.h"
#include "net/wire/handshake.h"
#include "net/wire/mux.h"
#include "testing/raw_peer.h"

namespace quorl::testing {

class HostilePeer {
 public:
  // Connects to `address` ("127.0.0.1:port") and says hello as `self` with
  // `limits`; throws when the node does not answer hello-ack.
  HostilePeer(asio::io_context& context, const std::string& address, const NodeId& self,
              const Limits& limits = Limits())
      : socket_(context), mux_(limits, 4096), reader_(limits.frame()) {
    const size_t colon = address.rfind(':');
    socket_.connect({asio::ip::make_address(address.substr(0, colon)),
                     static_cast<uint16_t>(std::stoul(address.substr(colon + 1)))});
    socket_.set_option(asio::ip::tcp::no_delay(true));
    const Hello hello{"quorl", self.address, self.incarnation, {}, limits.frame(), limits.message(),
                      limits.window()};
    EncodedHandshake encoded = encode_handshake(hello);
    mux_.write_envelope(kHandshakeStream, encoded.kind, std::move(encoded.payload));
    flush();
    std::optional<Envelope> answer = next();
    if (!answer || answer->name != "hello-ack") throw std::runtime_error("the node refused the hello");
  }

  // Sends one envelope; while the stream's window holds bytes back it
  // reads what the node sends (kept for next()) and calls `meanwhile`, so
  // that a node driven by the test can take what came. False when the node
  // closed the connection first.
  bool send(std::string_view name, ByteView payload, const std::function<void()>& meanwhile = {}) {
    mux_.write_envelope(stream_of_name(name), name, payload);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience.seconds);
    while (open_) {
      flush();
      if (mux_.queued() == 0) return open_;
      if (std::chrono::steady_clock::now() >= give_up) throw std::runtime_error("the window stayed shut");
      if (meanwhile) meanwhile();
      read_for(std::chrono::milliseconds(meanwhile ? 2 : 100));
    }
    return false;
  }

  // The next envelope the node sent, its credit returned when `release` is
  // set; none once the node has closed the connection, or after kPatience.
  std::optional<Envelope> next(bool release = true) {
    return next_within(std::chrono::seconds(kPatience.seconds), release);
  }

  // The same, waiting at most `wait`.
  std::optional<Envelope> next_within(std::chrono::milliseconds wait, bool release = true) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (received_.empty() && open_ && std::chrono::steady_clock::now() < give_up) {
      read_for(std::min(wait, std::chrono::milliseconds(100)));
    }
    if (received_.empty()) return std::nullopt;
    Envelope envelope = std::move(received_.front());
    received_.pop_front();
    if (release) {
      mux_.release(envelope.stream, envelope.credit);
      flush();
    }
    return envelope;
  }

  // Reads, returning no credit, until the node closes the connection or
  // `patience` passes: whether it closed.
  bool closed_by_node(std::chrono::milliseconds patience) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (open_ && std::chrono::steady_clock::now() < give_up) {
      read_for(std::chrono::milliseconds(50));
      received_.clear();
    }
    return !open_;
  }

  bool open() const { return open_; }

 private:
  void flush() {
    const Bytes out = mux_.flush();
    if (out.empty() || !open_) return;
    std::error_code error;
    asio::write(socket_, asio::buffer(out), error);
    if (error) open_ = false;
  }

  // Waits at most `wait` for bytes, then takes every whole frame.
  void read_for(std::chrono::milliseconds wait) {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return;
    const std::span<uint8_t> room = reader_.prepare(65536);
    std::error_code error;
    const size_t count = socket_.read_some(asio::buffer(room.data(), room.size()), error);
    if (error || count == 0) {
      open_ = false;
      return;
    }
    reader_.commit(count);
    for (;;) {
      auto frame = reader_.next();
      if (!frame.ok()) throw std::runtime_error(frame.error());
      if (!frame.value()) break;
      if (frame.value()->type == FrameType::Close) {
        open_ = false;
        return;
      }
      auto envelopes = mux_.receive(*frame.value());
      if (!envelopes.ok()) throw std::runtime_error(envelopes.error());
      for (Envelope& envelope : envelopes.value()) received_.push_back(std::move(envelope));
    }
    // Pongs and the credit of records in reassembly go out at once.
    flush();
  }

  asio::ip::tcp::socket socket_;
  Mux mux_;
  FrameReader reader_;
  std::deque<Envelope> received_;
  bool open_ = true;
};

}  // namespace quorl::testing
