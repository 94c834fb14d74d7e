// Nodes in separate processes: each runs transport_peer, a node's transport
// driven through its stdin and stdout.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/certificates.h"
#include "testing/child_process.h"

namespace quorl {
namespace {

using testing::ChildProcess;

// Generous: the machine may be loaded, and each wait ends as soon as the
// line comes.
constexpr std::chrono::seconds kLinePatience{60};

const std::vector<std::string> kChannels = {"membership", "replication", "actors", "replies"};

// One node in its own process.
class PeerProcess {
 public:
  PeerProcess(const std::string& cluster, const std::vector<std::string>& tls_arguments)
      : process_(arguments(cluster, tls_arguments)) {
    const std::string ready = next_line();
    std::istringstream words(ready);
    std::string word;
    words >> word >> address_ >> incarnation_;
    if (word != "ready") throw std::runtime_error("the peer did not start: " + ready);
  }

  const std::string& address() const { return address_; }
  // "ADDRESS INCARNATION", as the peer prints a node.
  std::string node() const { return address_ + " " + incarnation_; }

  void command(const std::string& line) { process_.write_line(line); }

  std::string next_line() {
    std::optional<std::string> line = process_.read_line(kLinePatience);
    if (!line) throw std::runtime_error("the peer printed nothing more");
    return *line;
  }

  // The next `count` lines, in any order.
  std::multiset<std::string> next_lines(size_t count) {
    std::multiset<std::string> lines;
    while (lines.size() < count) lines.insert(next_line());
    return lines;
  }

  void kill() { process_.kill(); }
  int wait() { return process_.wait(); }

 private:
  static std::vector<std::string> arguments(const std::string& cluster,
                                            const std::vector<std::string>& tls_arguments) {
    std::vector<std::string> all = {QUORL_TRANSPORT_PEER, "--cluster", cluster};
    all.insert(all.end(), tls_arguments.begin(), tls_arguments.end());
    return all;
  }

  ChildProcess process_;
  std::string address_;
  std::string incarnation_;
};

class TwoProcessesTest : public ::testing::TestWithParam<bool> {
 protected:
  // The TLS files of one node signed by the cluster's authority, which
  // also demands a certificate of every dialler.
  std::vector<std::string> tls_of(const std::string& node) {
    if (!GetParam()) return {};
    if (!files_) files_ = std::make_unique<testing::Certificates>();
    return {"--cert", files_->path(node + ".pem"), "--key", files_->path(node + ".key"),
            "--ca",   files_->path("ca.pem")};
  }

  std::unique_ptr<testing::Certificates> files_;
};

TEST_P(TwoProcessesTest, TalkOnEveryChannelReportALostPeerAndRefuseAnotherCluster) {
  PeerProcess a("quorl", tls_of("node_a"));
  PeerProcess b("quorl", tls_of("node_b"));

  // A knows B's address only, as a seed; B answers A's identity over the
  // connection A opened.
  std::multiset<std::string> at_b;
  for (const std::string& channel : kChannels) {
    a.command("send-address " + b.address() + " " + channel + " from-a");
    at_b.insert("received " + channel + " from-a from " + a.node());
  }
  EXPECT_EQ(b.next_lines(kChannels.size()), at_b);
  std::multiset<std::string> at_a;
  for (const std::string& channel : kChannels) {
    b.command("send-node " + a.node() + " " + channel + " from-b");
    at_a.insert("received " + channel + " from-b from " + b.node());
  }
  EXPECT_EQ(a.next_lines(kChannels.size()), at_a);

  b.kill();
  EXPECT_EQ(a.next_line(), "lost " + b.node());

  PeerProcess stranger("other", tls_of("node_b"));
  stranger.command("send-address " + a.address() + " membership join");
  EXPECT_EQ(stranger.next_line(),
            "refused " + a.address() + " refused the connection: cluster \"other\" is not \"quorl\"");

  a.command("stop");
  EXPECT_EQ(a.next_line(), "stopped");
  EXPECT_EQ(a.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, TwoProcessesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace quorl
