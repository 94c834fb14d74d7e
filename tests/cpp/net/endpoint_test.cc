/*
 * Checks the listening side of a node at its edges: which accept errors end the accept loop,
 * whether that loop outlives a shortage of descriptors, and how a transport starts, stops and
 * words its failures. The tests use real loopback sockets and run their coroutines on a worker
 * pool. Where a test binds a listener itself, it asks for port 0 and reads the chosen port back
 * from the node's own address. Expected error texts are put together from the system's messages,
 * so they do not depend on the platform's wording.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "net/endpoint.h"
#include "net/node_transport.h"
#include "testing/async.h"
#include "testing/certificates.h"
#include "testing/sanitizers.h"
#include "testing/transport_node.h"

namespace quorl {
namespace {

using asio::ip::tcp;
using testing::eventually;
using testing::run;
using testing::start_pool;
using testing::TransportNode;
using testing::TransportNodeOptions;

TEST(AcceptErrorTest, OnlyAnUnusableListenerEndsTheLoop) {
  struct Case {
    int error;
    AcceptFailure failure;
  };
  // The kRetry rows concern one connection or an interrupted call, the kPause rows a shortage of
  // descriptors or memory that may pass, and the kEnd rows a descriptor that cannot accept again.
  const Case cases[] = {
      {ECONNABORTED, AcceptFailure::kRetry}, {EPROTO, AcceptFailure::kRetry},
      {ENETUNREACH, AcceptFailure::kRetry},  {EINTR, AcceptFailure::kRetry},
      {EMFILE, AcceptFailure::kPause},       {ENFILE, AcceptFailure::kPause},
      {ENOBUFS, AcceptFailure::kPause},      {ENOMEM, AcceptFailure::kPause},
      {EBADF, AcceptFailure::kEnd},          {EINVAL, AcceptFailure::kEnd},
      {ENOTSOCK, AcceptFailure::kEnd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_accept_error(std::error_code(c.error, asio::error::get_system_category())),
              c.failure)
        << c.error;
  }
  // Closing an acceptor cancels its pending accept with this error, so a loop that retried on it
  // would outlive its listener.
  EXPECT_EQ(classify_accept_error(asio::error::operation_aborted), AcceptFailure::kEnd);
}

// Takes every free descriptor of the process, under a lowered limit, until
// it lets them go.
class DescriptorShortage {
 public:
  DescriptorShortage() : base_(open("/dev/null", O_RDONLY)) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // open gives the lowest free number, so those below base_ are in use and at most 63 stay free
    // under this limit. With base_ at 10 the limit is 74, and the loop below can take 11 to 73.
    lowered.rlim_cur = static_cast<rlim_t>(base_) + 64;
    setrlimit(RLIMIT_NOFILE, &lowered);
    // dup returns -1 once no number below the limit is free, which ends the loop.
    for (int taken; (taken = dup(base_)) >= 0;) taken_.push_back(taken);
  }
  ~DescriptorShortage() {
    for (int taken : taken_) close(taken);
    close(base_);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  int base_;
  rlimit saved_{};
  std::vector<int> taken_;
};

uint16_t port_of(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

tcp::endpoint loopback(const std::string& address) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), port_of(address));
}

asio::awaitable<void> pause(Duration duration) { co_await sleep_for(duration); }

TEST(AcceptLoopTest, RunningOutOfDescriptorsDoesNotEndIt) {
  if (testing::kSanitizerRuntime) {
    // Their run time checks memory through a pipe of its own, which the
    // shortage denies it: it would report faults that are not there.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
  }
  auto workers = start_pool();
  TransportNode acceptor(*workers, TransportNodeOptions());
  TransportNodeOptions client;
  client.incarnation = 2;
  client.listens = false;
  TransportNode dialler(*workers, std::move(client));
  // Opened ahead of the shortage, because the connect below runs in the same process and could not
  // get a descriptor of its own by then.
  tcp::socket early(workers->context());
  early.open(tcp::v4());
  {
    const DescriptorShortage shortage;
    // The kernel completes the connection; accepting it fails while the
    // shortage lasts.
    early.connect(loopback(acceptor.address()));
    run(*workers, pause(Duration::from_millis(300)));
  }
  // The shortage ended with the block above, so the dialler can open a socket again. The envelope
  // arrives only if the acceptor's loop is still accepting.
  dialler.send(acceptor.address(), "membership", "after the shortage");
  EXPECT_EQ(run(*workers, acceptor.next_envelope()), "membership:after the shortage");
}

asio::awaitable<Result<NodeTransport, std::string>> start(TransportOptions options) {
  return start_node_transport(std::move(options));
}

TEST(NodeTransportTest, StartsListensAndStopsInOrder) {
  auto workers = start_pool();
  TransportOptions listening;
  listening.bind = "127.0.0.1:0";
  auto member = run(*workers, start(listening));
  ASSERT_TRUE(member.ok()) << member.error();
  const std::string address = *member.value().context.self.address;
  EXPECT_TRUE(address.starts_with("127.0.0.1:"));
  EXPECT_NE(address, "127.0.0.1:0");

  // The copied bind asks for port 0 again, so this listener does not collide with the first one,
  // which is still open.
  TransportOptions advertised = listening;
  advertised.advertise = "node-b.example:7000";
  auto other = run(*workers, start(advertised));
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(other.value().context.self.address, "node-b.example:7000");
  EXPECT_NE(other.value().context.self.incarnation, member.value().context.self.incarnation);

  TransportOptions client;
  auto dialler = run(*workers, start(client));
  ASSERT_TRUE(dialler.ok()) << dialler.error();
  EXPECT_EQ(dialler.value().context.self.address, std::nullopt);
  NodeContext& dialling = dialler.value().context;
  ASSERT_TRUE(Pool::send(dialling, address, "membership", Bytes{1}).ok());
  // The acceptor registers the connection in its own time. Without this wait, the stop below might
  // find no connection to close.
  ASSERT_TRUE(
      run(*workers, eventually([&] { return member.value().context.pool->stats().connections == 1; })));

  // The orderly stop: the listener closes, every connection closes in order.
  run(*workers, member.value().context.stop(Duration{5, 0}));
  EXPECT_TRUE(member.value().context.pool->all_closed());
  // A refused connect shows that the port itself was given up, which the pool's own state could
  // not tell.
  tcp::socket probe(workers->context());
  std::error_code refused;
  probe.connect(loopback(address), refused);
  EXPECT_EQ(refused, asio::error::connection_refused);
  EXPECT_TRUE(run(*workers, eventually([&] { return dialling.pool->stats().connections == 0; })));
}

TEST(NodeTransportTest, AStartFailsWithTheTextOfItsTlsFilesOrListener) {
  auto workers = start_pool();
  testing::Certificates files;
  TransportOptions missing_key;
  missing_key.tls = TlsOptions{files.path("node_a.pem"), files.path("absent.key"), std::nullopt, false};
  auto failed = run(*workers, start(missing_key));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), files.path("absent.key") + ": " +
                                std::error_code(ENOENT, std::generic_category()).message());

  TransportOptions first;
  first.bind = "127.0.0.1:0";
  auto listening = run(*workers, start(first));
  ASSERT_TRUE(listening.ok());
  TransportOptions taken;
  // The first transport still lives in listening and holds its port, so this bind fails with
  // EADDRINUSE.
  taken.bind = *listening.value().context.self.address;
  auto refused = run(*workers, start(taken));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            fmt::format("could not listen on {}: {}", *taken.bind,
                        std::error_code(EADDRINUSE, std::generic_category()).message()));
}

}  // namespace
}  // namespace quorl
