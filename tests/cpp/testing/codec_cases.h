// Tables of cases for the tests of the node channels' codecs: payloads and
// the messages they read as (and, for the golden ones, are written as), and
// payloads each reader refuses with its PayloadError.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>

#include "core/base/bytes.h"
#include "core/msgpack/payload_error.h"
#include "testing/bytes.h"

namespace quorl {

// Readable refusals in test failures.
inline void PrintTo(const PayloadError& error, std::ostream* out) {
  *out << payload_error_text(error);
}

}  // namespace quorl

namespace quorl::testing {

// A message and its bytes: written exactly so, and read back the same.
template <class Message>
struct Golden {
  const char* name;
  Message message;
  Bytes bytes;
};

// Bytes that no writer writes but readers accept, and the message they give.
template <class Message>
struct Readable {
  const char* name;
  Bytes bytes;
  Message message;
};

struct Refusal {
  const char* name;
  Bytes bytes;
  PayloadError error;
};

template <class Message, size_t N, class Write, class Read>
void expect_goldens(const Golden<Message> (&cases)[N], Write write, Read read) {
  for (const Golden<Message>& golden : cases) {
    SCOPED_TRACE(golden.name);
    EXPECT_EQ(hex(write(golden.message)), hex(golden.bytes));
    auto message = read(golden.bytes);
    ASSERT_TRUE(message.ok()) << payload_error_text(message.error());
    EXPECT_EQ(*message, golden.message);
  }
}

template <class Message, size_t N, class Read>
void expect_reads(const Readable<Message> (&cases)[N], Read read) {
  for (const Readable<Message>& readable : cases) {
    SCOPED_TRACE(readable.name);
    auto message = read(readable.bytes);
    ASSERT_TRUE(message.ok()) << payload_error_text(message.error());
    EXPECT_EQ(*message, readable.message);
  }
}

template <size_t N, class Read>
void expect_refusals(const Refusal (&cases)[N], Read read) {
  for (const Refusal& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    auto message = read(refusal.bytes);
    ASSERT_FALSE(message.ok());
    EXPECT_EQ(message.error(), refusal.error);
  }
}

}  // namespace quorl::testing
