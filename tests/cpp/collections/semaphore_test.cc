/*
 * Checks a semaphore key that hands out permits as leases with a token and an expiry, and queues
 * the requests that do not fit. Time is passed in with every send and deadline call, so expiry and
 * waiting are tested with exact numbers and no real clock. A request can change the state and
 * answer others than its sender: a release, a renewal to zero or a deadline frees permits for
 * those queued. The outcome also names the next moment at which the key must be called again, if
 * there is one.
 */
#include "collections/semaphore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "collection_testing.h"

namespace quorl {
namespace {

using namespace testing;

constexpr double kForever = std::numeric_limits<double>::infinity();

// Deterministic in place of the secure source: bytes counting up from 0.
class CountingRandom {
 public:
  // The count goes on from one call to the next, so two ids made by the same source differ and can
  // both be foretold.
  void operator()(std::span<uint8_t> out) {
    for (uint8_t& byte : out) byte = next_++;
  }

 private:
  uint8_t next_ = 0;
};

// Each semaphore gets a new source that starts from 0, so ids in one test do not depend on
// another.
SemaphoreBehavior make_semaphore() { return SemaphoreBehavior(CountingRandom()); }

PageMap with_capacity(uint64_t capacity) {
  SemaphoreState state;
  state.capacity = capacity;
  return semaphore_pages(state);
}

// Leaving out `wait` means queueing with no end, while a wait of 0 asks for an answer at once. The
// field is therefore added only when given.
Bytes acquire(std::string_view lease, uint64_t n, double ttl, int64_t asker_id,
              std::optional<double> wait = std::nullopt) {
  std::vector<Field> fields = {{"lease_id", str(lease)}, {"n", u64(n)}, {"ttl", f64(ttl)}};
  if (wait) fields.emplace_back("wait", f64(*wait));
  return ask("semaphore.Acquire", fields, asker(asker_id));
}

// Sent without a reply_to, since a release is not answered.
Bytes release(std::string_view lease) { return message("Release", {{"lease_id", str(lease)}}); }

Bytes renew(std::string_view lease, double ttl, int64_t asker_id) {
  return ask("Renew", {{"lease_id", str(lease)}, {"ttl", f64(ttl)}}, asker(asker_id));
}

Bytes acquired(std::string_view lease, uint64_t token) {
  return array({str("Acquired"), map({{"lease_id", str(lease)}, {"token", u64(token)}})});
}

Bytes denied(std::string_view lease) {
  return array({str("Denied"), map({{"lease_id", str(lease)}})});
}

Bytes status(int64_t capacity, int64_t available, int64_t waiting) {
  return array({str("Status"), map({{"capacity", i64(capacity)},
                                    {"available", i64(available)},
                                    {"waiting", i64(waiting)}})});
}

TEST(Semaphore, PagesAreExact) {
  const SemaphoreBehavior semaphore = make_semaphore();
  EXPECT_EQ(semaphore.initial_pages(), (PageMap{{"capacity", bytes({0x00})},
                                                {"held", bytes({0x90})},
                                                {"next_token", bytes({0x01})},
                                                {"pending", bytes({0x90})}}));
  TestKey key(semaphore, with_capacity(1));
  key.send(acquire("a", 1, 2.5, 1), 100.0);
  key.send(acquire("b", 1, 1.0, 2, 4.0), 100.0);
  // The lease stores the moment it ends, not its length: granted at 100 for 2.5, it expires at
  // 102.5, which is the double 40 59 a0. The key order inside the map is part of what is checked.
  EXPECT_EQ(hex(key.pages().at("held")),
            hex(concat(bytes({0x91, 0x84}), str("lease_id"), str("a"), str("token"), bytes({0x01}),
                       str("count"), bytes({0x01}), str("expires"),
                       bytes({0xcb, 0x40, 0x59, 0xa0, 0, 0, 0, 0, 0}))));
  // A queued request keeps its time to live as a length, 1.0, because the lease starts only when
  // it is granted. The end of its wait is already fixed: 100 + 4 = 104.
  EXPECT_EQ(hex(key.pages().at("pending")),
            hex(concat(bytes({0x91, 0x85}), str("lease_id"), str("b"), str("reply_to"),
                       ref_bytes(asker(2)), str("count"), bytes({0x01}), str("ttl"),
                       bytes({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}), str("until"),
                       bytes({0xcb, 0x40, 0x5a, 0, 0, 0, 0, 0, 0}))));
  // Only a grant uses up a token: a took 1, and queueing b left the next one at 2.
  EXPECT_EQ(hex(key.pages().at("next_token")), "02");
  // Asking again for b replaces the queued request. `until` is the last field of the last request,
  // so the page ends with its nil byte, c0.
  key.send(acquire("b", 1, 1.0, 3), 100.0);
  EXPECT_EQ(hex(key.pages().at("pending")).substr(hex(key.pages().at("pending")).size() - 2), "c0")
      << "a request without a wait has a nil until";
}

TEST(Semaphore, GrantsInQueueOrder) {
  const SemaphoreBehavior semaphore = make_semaphore();
  TestKey key(semaphore, with_capacity(3));
  // Capacity 3 less a's 2 leaves 1 permit free. That is what the Get below reports, although two
  // requests are waiting.
  EXPECT_EQ(key.send(acquire("a", 2, 60.0, 1), 0.0).sends,
            std::vector{reply(asker(1), acquired("a", 1))});
  // c does not fit; d would, but waits behind c.
  EXPECT_TRUE(key.send(acquire("c", 3, 60.0, 3), 0.0).sends.empty());
  EXPECT_TRUE(key.send(acquire("d", 1, 60.0, 4), 0.0).sends.empty());
  EXPECT_EQ(key.send(ask("Get", {}, asker(9)), 0.0).sends,
            std::vector{reply(asker(9), status(3, 1, 2))});

  // Release answers nobody, even with a reply_to, and grants what it frees.
  const Bytes release_with_reply_to = ask("Release", {{"lease_id", str("a")}}, asker(8));
  // The release frees 3 permits and c needs all of them, so d goes on waiting until c is released.
  // Letting d pass earlier could keep a large request waiting for as long as small ones arrive.
  EXPECT_EQ(key.send(release_with_reply_to, 1.0).sends,
            std::vector{reply(asker(3), acquired("c", 2))});
  EXPECT_EQ(key.send(release("c"), 2.0).sends, std::vector{reply(asker(4), acquired("d", 3))});
  EXPECT_EQ(key.send(ask("Get", {}, asker(9)), 2.0).sends,
            std::vector{reply(asker(9), status(3, 2, 0))});
}

TEST(Semaphore, Acquire) {
  struct Case {
    const char* what;
    // These requests set up the state. Their replies are not checked; only those of `message` are.
    std::vector<Bytes> before;  // at time 0, on capacity 2
    Bytes message;
    std::vector<CollectionSend> sends;
    size_t held;
    size_t waiting;
  };
  // A lease that is already held gets its first token again, and the new n and ttl do not change
  // what it holds. An n of 0, or one above the capacity, can never be met and is denied at once,
  // which also removes a queued request with the same lease id. A valid repeat of a queued request
  // takes over its place in the queue.
  const Case cases[] = {
      {"two grants",
       {acquire("a", 1, 9, 1)},
       acquire("b", 1, 9, 2),
       {reply(asker(2), acquired("b", 2))},
       2,
       0},
      {"no wait, no permits",
       {acquire("a", 2, 9, 1)},
       acquire("b", 1, 9, 2, 0.0),
       {reply(asker(2), denied("b"))},
       1,
       0},
      {"no wait, permits free",
       {},
       acquire("b", 1, 9, 2, 0.0),
       {reply(asker(2), acquired("b", 1))},
       1,
       0},
      {"n 0", {}, acquire("b", 0, 9, 2), {reply(asker(2), denied("b"))}, 0, 0},
      {"n above the capacity drops the queued request",
       {acquire("a", 2, 9, 1), acquire("b", 1, 9, 2)},
       acquire("b", 3, 9, 3),
       {reply(asker(3), denied("b"))},
       1,
       0},
      {"n above the signed range",
       {},
       acquire("b", uint64_t{1} << 63, 9, 2),
       {reply(asker(2), denied("b"))},
       0,
       0},
      {"a held lease answers again",
       {acquire("a", 1, 9, 1)},
       acquire("a", 2, 50, 2),
       {reply(asker(2), acquired("a", 1))},
       1,
       0},
      {"a queued request is replaced in place",
       {acquire("a", 2, 9, 1), acquire("b", 1, 9, 2), acquire("c", 1, 9, 3)},
       acquire("b", 2, 9, 4),
       {},
       1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SemaphoreBehavior semaphore = make_semaphore();
    TestKey key(semaphore, with_capacity(2));
    for (const Bytes& message : c.before) key.send(message, 0.0);
    const CollectionOutcome outcome = key.send(c.message, 0.0);
    EXPECT_EQ(outcome.sends, c.sends);
    EXPECT_EQ(outcome.notice, "") << "a semaphore with permits refuses without a hint";
    const SemaphoreState state = read_semaphore(key.pages());
    EXPECT_EQ(state.held.size(), c.held);
    EXPECT_EQ(state.pending.size(), c.waiting);
  }

  // The replaced request is never answered; the one in its place is.
  const SemaphoreBehavior semaphore = make_semaphore();
  TestKey key(semaphore, with_capacity(2));
  key.send(acquire("a", 2, 9, 1), 0.0);
  key.send(acquire("b", 1, 9, 2), 0.0);
  key.send(acquire("c", 1, 9, 3), 0.0);
  // Same lease id as the queued b but another asker. It takes b's place ahead of c, so the release
  // of two permits grants b first, with token 2, and then c with token 3.
  key.send(acquire("b", 1, 9, 4), 0.0);
  EXPECT_EQ(key.send(release("a"), 0.0).sends,
            (std::vector{reply(asker(4), acquired("b", 2)), reply(asker(3), acquired("c", 3))}));
}

// A key made without a capacity refuses every Acquire: the refusal carries a
// hint for the program's log, which says how a key takes its capacity.
TEST(Semaphore, AKeyWithoutPermitsRefusesWithAHint) {
  const SemaphoreBehavior semaphore = make_semaphore();
  TestKey key(semaphore, semaphore.initial_pages());
  const CollectionOutcome outcome = key.send(acquire("a", 1, 9, 1), 0.0);
  EXPECT_EQ(outcome.sends, std::vector{reply(asker(1), denied("a"))});
  EXPECT_THAT(outcome.notice, ::testing::HasSubstr("initial=semaphore.Capacity(n)"));
  // The hint comes with a refused Acquire only; reading the status of the same key gives none.
  EXPECT_EQ(key.send(ask("Get", {}, asker(2)), 0.0).notice, "");
}

TEST(Semaphore, NewLeaseIdsComeFromTheSecureSource) {
  const SemaphoreBehavior semaphore = make_semaphore();
  TestKey key(semaphore, with_capacity(1));
  // A nil lease_id counts as not given, so the semaphore makes one itself.
  const auto without_id = [](uint64_t n, int64_t id) {
    return ask("Acquire", {{"n", u64(n)}, {"ttl", f64(9)}, {"lease_id", nil()}}, asker(id));
  };
  // The id is 16 random bytes written as 32 hex digits, here 00 to 0f. The second request, for 5
  // of 1 permits, is denied but still gets an id of its own from the next 16 bytes, 10 to 1f.
  EXPECT_EQ(key.send(without_id(1, 1), 0.0).sends,
            std::vector{reply(asker(1), acquired("000102030405060708090a0b0c0d0e0f", 1))});
  EXPECT_EQ(key.send(without_id(5, 2), 0.0).sends,
            std::vector{reply(asker(2), denied("101112131415161718191a1b1c1d1e1f"))});
}

TEST(Semaphore, LeasesExpireAndRenew) {
  const SemaphoreBehavior semaphore = make_semaphore();
  TestKey key(semaphore, with_capacity(1));
  CollectionOutcome outcome = key.send(acquire("a", 1, 10.0, 1), 100.0);
  EXPECT_EQ(outcome.deadline, 110.0);
  outcome = key.send(acquire("b", 1, 10.0, 2), 100.0);
  EXPECT_EQ(outcome.deadline, 110.0) << "a request without a wait sets no deadline";
  outcome = key.send(acquire("c", 1, 10.0, 3, 5.0), 100.0);
  // The deadline is the earliest moment at which anything ends: c's wait, 100 + 5, comes before
  // a's lease, 100 + 10.
  EXPECT_EQ(outcome.deadline, 105.0);

  // c's wait ends first: refused. Then a is renewed.
  outcome = key.deadline(105.0);
  EXPECT_EQ(outcome.sends, std::vector{reply(asker(3), denied("c"))});
  EXPECT_EQ(key.send(renew("a", 20.0, 4), 106.0).sends,
            std::vector{reply(asker(4), boolean(true))});
  // A renewal counts from the moment it arrives, 106 + 20 = 126, and is not added to the old end
  // of 110.
  EXPECT_EQ(read_semaphore(key.pages()).held.at(0).expires, 126.0);
  EXPECT_EQ(key.send(renew("zz", 20.0, 4), 106.0).sends,
            std::vector{reply(asker(4), boolean(false))});

  // a's time runs out: it leaves without a word, and b gets its permit.
  outcome = key.deadline(126.0);
  EXPECT_EQ(outcome.sends, std::vector{reply(asker(2), acquired("b", 2))});
  // b's time to live starts at the grant and not when it was queued at 100, so it ends at 126 +
  // 10.
  EXPECT_EQ(outcome.deadline, 136.0);
  EXPECT_EQ(key.send(renew("a", 20.0, 5), 127.0).sends,
            std::vector{reply(asker(5), boolean(false))});

  // A told renewal is applied without a reply.
  outcome = key.send(message("Renew", {{"lease_id", str("b")}, {"ttl", f64(30.0)}}), 127.0);
  EXPECT_TRUE(outcome.sends.empty());
  EXPECT_EQ(outcome.deadline, 157.0);

  // Renewing with no time left ends the lease at once.
  outcome = key.send(renew("b", 0.0, 6), 128.0);
  EXPECT_EQ(outcome.sends, std::vector{reply(asker(6), boolean(true))});
  EXPECT_TRUE(read_semaphore(key.pages()).held.empty());
  EXPECT_FALSE(outcome.deadline.has_value());
  // Nobody holds or waits, yet the capacity and the next token differ from the initial pages.
  // Dropping the key would lose both, and tokens would start again from 1.
  EXPECT_FALSE(semaphore.holds_nothing_more(key.pages()));

  // A grant whose time to live is over is still answered, and leaves.
  outcome = key.send(acquire("d", 1, -1.0, 7), 130.0);
  // The lease would have ended at 130 - 1 = 129. The asker still learns that it was granted, and
  // token 3 is used up, but no permit stays taken.
  EXPECT_EQ(outcome.sends, std::vector{reply(asker(7), acquired("d", 3))});
  EXPECT_TRUE(read_semaphore(key.pages()).held.empty());
}

TEST(Semaphore, DeadlinesAreFiniteOrAbsent) {
  const SemaphoreBehavior semaphore = make_semaphore();
  TestKey key(semaphore, with_capacity(1));
  // An infinite time to live or wait gives an infinite end, for which there is no moment to be
  // called at, so no deadline is reported.
  EXPECT_FALSE(key.send(acquire("a", 1, kForever, 1), 0.0).deadline.has_value());
  EXPECT_FALSE(key.send(acquire("b", 1, 1.0, 2, kForever), 0.0).deadline.has_value());
  const CollectionOutcome outcome =
      key.send(acquire("c", 1, 1.0, 3, std::numeric_limits<double>::quiet_NaN()), 0.0);
  EXPECT_FALSE(outcome.deadline.has_value());
  EXPECT_EQ(outcome.sends, std::vector{reply(asker(3), denied("c"))}) << "a NaN wait is over";
}

TEST(Semaphore, WhatDoesNotReadChangesNothing) {
  const SemaphoreBehavior semaphore = make_semaphore();
  TestKey key(semaphore, with_capacity(1));
  key.send(acquire("a", 1, 10.0, 1), 0.0);
  key.send(acquire("b", 1, 10.0, 2, 5.0), 0.0);
  // In order: no ttl, no reply_to for a Get, no lease_id, no ttl, a negative n, a ttl sent as an
  // integer, and a name in the wrong case.
  const Bytes refused[] = {
      message("Renew", {{"lease_id", str("a")}}),
      message("Get", {}),
      ask("Release", {}, asker(3)),
      ask("Acquire", {{"lease_id", str("c")}, {"n", i64(1)}}, asker(3)),
      ask("Acquire", {{"lease_id", str("c")}, {"n", i64(-1)}, {"ttl", f64(1)}}, asker(3)),
      ask("Acquire", {{"lease_id", str("c")}, {"n", i64(1)}, {"ttl", i64(1)}}, asker(3)),
      ask("acquire", {{"lease_id", str("c")}, {"n", i64(1)}, {"ttl", f64(1)}}, asker(3)),
  };
  for (const Bytes& bytes : refused) {
    // Not even b, whose wait is over, is answered.
    EXPECT_TRUE(is_empty(key.send(bytes, 50.0))) << hex(bytes);
  }
  // By 50 both a's lease, which ended at 10, and b's wait, which ended at 5, are over. b is denied
  // and not given the permit that a leaves: a finished wait goes before a grant.
  EXPECT_EQ(key.deadline(50.0).sends, std::vector{reply(asker(2), denied("b"))});
}

TEST(Semaphore, StatusAndUnreadablePages) {
  const SemaphoreBehavior semaphore = make_semaphore();
  SemaphoreState over;
  over.capacity = 1;
  over.held = {{"a", 1, 2, 50.0}, {"b", 2, 1, 50.0}};
  // More permits are held than the capacity allows, 2 + 1 against 1. The status reports the
  // difference as it is, -2, and does not stop at 0.
  EXPECT_EQ(handle_message(semaphore, semaphore_pages(over), ask("Get", {}, asker(1)), 0.0).sends,
            std::vector{reply(asker(1), status(1, -2, 0))});

  const PageMap pages = {
      {"capacity", i64(-5)},
      {"next_token", str("7")},
      {"held", array({map({{"token", i64(3)}, {"extra", array({})}})})},
      {"pending", array({map({{"lease_id", str("x")}, {"count", i64(1)}})})},
  };
  // A capacity or next token that cannot be read falls back to its initial value, 0 or 1. In a
  // lease, missing fields become empty or zero and unknown ones are skipped. A queued request
  // without a reply_to could not be answered, and one such entry makes the whole list read as
  // empty.
  const SemaphoreState state = read_semaphore(pages);
  EXPECT_EQ(state.capacity, 0u);
  EXPECT_EQ(state.next_token, 1u);
  EXPECT_EQ(state.held, (std::vector<Lease>{{"", 3, 0, 0.0}}));
  EXPECT_TRUE(state.pending.empty()) << "a request without reply_to spoils the queue";
  // A negative count is different from a missing one: it does not become 0 but makes the whole
  // list of leases unreadable.
  EXPECT_TRUE(read_semaphore({{"held", array({map({{"count", i64(-1)}})})}}).held.empty());
}

}  // namespace
}  // namespace quorl
