// A peer that speaks the transport by hand over a plain socket: frames and
// envelope records built byte by byte, and reads bounded in time.
#pragma once

#include <stdexcept>
#include <string_view>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/base/bytes.h"
#include "core/base/endian.h"
#include "net/runtime/timer.h"
#include "net/wire/frame.h"

namespace quorl::testing {

// How long a raw peer waits for bytes before it fails the test.
inline constexpr Duration kPatience{10, 0};

// One envelope record: L, N, the name and the payload.
inline Bytes record(std::string_view name, ByteView payload) {
  uint8_t head[5];
  store_be(head, static_cast<uint32_t>(1 + name.size() + payload.size()));
  head[4] = static_cast<uint8_t>(name.size());
  Bytes out;
  out.reserve(5 + name.size() + payload.size());
  out.insert(out.end(), head, head + 5);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes data_frame(uint32_t stream, ByteView payload) {
  Bytes out;
  Frame{DataFrame{stream, Bytes(payload.begin(), payload.end()), false}}.encode(out);
  return out;
}

inline Bytes window_update(uint32_t stream, uint32_t increment) {
  Bytes out;
  Frame{WindowUpdateFrame{stream, increment}}.encode(out);
  return out;
}

inline asio::awaitable<void> write_all(asio::ip::tcp::socket& socket, ByteView bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

// Exactly `count` bytes, or an exception after kPatience.
inline asio::awaitable<Bytes> read_exactly(asio::ip::tcp::socket& socket, size_t count) {
  Bytes out(count);
  auto read = co_await with_timeout(kPatience,
                                    asio::async_read(socket, asio::buffer(out), asio::use_awaitable));
  if (!read) throw std::runtime_error("the bytes did not come");
  co_return out;
}

// What comes until the peer ends the stream, or an exception after
// kPatience.
inline asio::awaitable<Bytes> read_to_end(asio::ip::tcp::socket& socket) {
  Bytes out;
  const SteadyInstant give_up = deadline_after(kPatience);
  for (;;) {
    uint8_t block[4096];
    auto read = co_await with_deadline(
        give_up, socket.async_read_some(asio::buffer(block),
                                        asio::experimental::as_tuple(asio::use_awaitable)));
    if (!read || SteadyClock::now() >= give_up) throw std::runtime_error("the stream did not end");
    auto [error, count] = *read;
    out.insert(out.end(), block, block + count);
    if (error) co_return out;
  }
}

}  // namespace quorl::testing
