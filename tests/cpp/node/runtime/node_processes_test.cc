// Nodes in processes of their own (the quorl-node tool) form a cluster and
// see a member that was killed turn suspect, then dead.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "testing/child_process.h"

namespace quorl {
namespace {

using namespace std::chrono_literals;

class NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> flags) : process_(arguments(std::move(flags))) {
    // The node reports itself a member before it reports the join.
    std::optional<std::string> line;
    while ((line = process_.read_line(20s)) && line->rfind("member ", 0) == 0) {
    }
    if (!line || line->rfind("ready ", 0) != 0) {
      throw std::runtime_error("quorl-node did not start: " + line.value_or("(nothing)"));
    }
    address_ = line->substr(6);
  }

  const std::string& address() const { return address_; }
  testing::ChildProcess& process() { return process_; }

  // Reads lines until `line` comes; false when none came in time.
  bool sees(const std::string& line) {
    while (std::optional<std::string> next = process_.read_line(20s)) {
      if (*next == line) return true;
    }
    return false;
  }

 private:
  static std::vector<std::string> arguments(std::vector<std::string> flags) {
    flags.insert(flags.begin(), {QUORL_NODE_TOOL, "--heartbeat-ms", "100", "--suspect-after-ms",
                                 "500", "--dead-after-ms", "1000"});
    return flags;
  }

  testing::ChildProcess process_;
  std::string address_;
};

TEST(NodeProcessesTest, ThreeProcessesFormAClusterAndSeeAKilledOneDie) {
  NodeProcess a({"--type", "app:Echo"});
  NodeProcess b({"--seed", a.address(), "--type", "app:Echo"});
  EXPECT_TRUE(a.sees("member " + b.address() + " alive"));
  NodeProcess c({"--seed", b.address()});
  EXPECT_TRUE(a.sees("member " + c.address() + " alive"));
  EXPECT_TRUE(b.sees("member " + c.address() + " alive"));

  c.process().kill();
  EXPECT_TRUE(a.sees("member " + c.address() + " suspect was alive"));
  EXPECT_TRUE(a.sees("member " + c.address() + " dead was suspect"));

  for (NodeProcess* node : {&b, &a}) {
    node->process().write_line("stop");
    EXPECT_TRUE(node->sees("stopped"));
    EXPECT_EQ(node->process().wait(), 0);
  }
}

}  // namespace
}  // namespace quorl
