// FaultProxy: a TCP proxy on 127.0.0.1 in front of one node, for tests that
// need a bad network between real nodes. Each connection it accepts is
// forwarded to the node's address; the bytes of each direction are held
// back by a seeded random delay (in order, so messages of one connection
// keep their order while those of different connections overtake each
// other), and each connection is cut after a seeded random lifetime, which
// loses whatever it still carried; the dialling node then dials again.
//
// The proxy runs on a thread of its own; destroying it closes everything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace quorl::testing {

struct ProxyFaults {
  std::chrono::milliseconds max_delay{20};
  std::chrono::milliseconds min_lifetime{300};
  std::chrono::milliseconds max_lifetime{3000};
};

class FaultProxy {
 public:
  FaultProxy(std::string target_host, uint16_t target_port, uint64_t seed, ProxyFaults faults)
      : random_(seed),
        faults_(faults),
        acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        target_(asio::ip::make_address(target_host), target_port) {
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }

  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  ~FaultProxy() {
    context_.stop();
    thread_.join();
  }

  // "127.0.0.1:{port}", the address to dial instead of the node's.
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // From now on bytes pass at once and connections live on.
  void calm() { calm_ = true; }

 private:
  using Socket = asio::ip::tcp::socket;

  struct Link {
    explicit Link(asio::io_context& context) : client(context), server(context), cut(context) {}
    Socket client;
    Socket server;
    asio::steady_timer cut;

    void close() {
      asio::error_code ignored;
      client.close(ignored);
      server.close(ignored);
      cut.cancel();
    }
  };

  // Only the proxy's thread draws.
  template <class Duration>
  Duration between(Duration low, Duration high) {
    const auto span = static_cast<uint64_t>((high - low).count()) + 1;
    return low + Duration(random_() % span);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto link = std::make_shared<Link>(context_);
      link->client = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(context_, serve(link), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Link> link) {
    asio::error_code failed;
    co_await link->server.async_connect(target_, asio::redirect_error(asio::use_awaitable, failed));
    if (failed) {
      link->close();
      co_return;
    }
    link->client.set_option(asio::ip::tcp::no_delay(true));
    link->server.set_option(asio::ip::tcp::no_delay(true));
    link->cut.expires_after(between(faults_.min_lifetime, faults_.max_lifetime));
    link->cut.async_wait([this, link](const asio::error_code& error) {
      if (!error && !calm_) link->close();
    });
    asio::co_spawn(context_, forward(link, link->client, link->server), asio::detached);
    asio::co_spawn(context_, forward(link, link->server, link->client), asio::detached);
  }

  asio::awaitable<void> forward(std::shared_ptr<Link> link, Socket& from, Socket& to) {
    std::vector<uint8_t> buffer(16384);
    asio::steady_timer delay(context_);
    for (;;) {
      asio::error_code failed;
      const size_t read =
          co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, failed));
      if (failed) break;
      if (!calm_) {
        delay.expires_after(between(std::chrono::milliseconds(0), faults_.max_delay));
        co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, failed));
      }
      co_await asio::async_write(to, asio::buffer(buffer.data(), read),
                                 asio::redirect_error(asio::use_awaitable, failed));
      if (failed) break;
    }
    link->close();
  }

  asio::io_context context_;
  std::mt19937_64 random_;
  ProxyFaults faults_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint target_;
  std::atomic<bool> calm_{false};
  std::thread thread_;
};

}  // namespace quorl::testing
