// quorl-node: one node of a cluster in a process of its own, started from
// flags, that prints how its membership changes, so that a person or a
// multi-process test can watch a cluster form.
//
//   quorl-node [--bind HOST:PORT] [--seed HOST:PORT]... [--name CLUSTER]
//              [--advertise HOST:PORT] [--type MODULE:QUALNAME]... [--client]
//              [--cert PEM --key PEM [--ca PEM] [--require-client-cert]]
//              [--heartbeat-ms MS] [--suspect-after-ms MS] [--dead-after-ms MS]
//
// A member listens on --bind (127.0.0.1:0 by default: a port the system
// chooses); --client starts a client's node, which only follows the members.
// Once joined it prints
//   ready ADDRESS
// then one line per membership change
//   member ADDRESS STATUS [was PREVIOUS]
// and, for a lost connection,
//   lost ADDRESS
// It stops in order when its standard input ends or reads "stop", then
// prints "stopped". A start that fails, or a node that fails later, prints
// "failed TEXT" and exits 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/base/overloaded.h"
#include "net/runtime/worker_pool.h"
#include "node/runtime/start_node.h"
#include "testing/async.h"
#include "testing/say.h"

namespace quorl {
namespace {

using testing::say;

// Prints what the node tells its host about members; ignores the rest.
class PrintingHost final : public HostBridge {
 public:
  void deliver(Command, std::optional<DirectGrant>) override {}
  void answer(uint64_t, Outcome) override {}
  void set_members(std::vector<MemberRow>) override {}
  void learn_type(std::string_view) override {}
  void activate(std::string_view, std::string_view) override {}
  void let_go(std::string_view, std::string_view, Move) override {}
  void cancel(std::string_view, std::string_view, const RequestRef&) override {}
  void evicted() override { say("evicted"); }
  // The process has nothing left to do once its node is gone.
  void node_failed(std::string cause) override {
    say("failed {}", cause);
    std::_Exit(1);
  }
  void observe(ObserverEvent event) override {
    std::visit(Overloaded{[](const observer_event::MemberChanged& changed) {
                            if (changed.previous) {
                              say("member {} {} was {}", address_text(changed.node),
                                  member_status_name(changed.status),
                                  member_status_name(*changed.previous));
                            } else {
                              say("member {} {}", address_text(changed.node),
                                  member_status_name(changed.status));
                            }
                          },
                          [](const observer_event::ConnectionLost& lost) {
                            say("lost {}", address_text(lost.node));
                          },
                          [](const auto&) {}},
               event);
  }
  void log(LogLevel, std::string) override {}
  void store(StoreRequest, StoreCompletion answer) override {
    answer(StoreResult(fail(std::string("quorl-node keeps no store"))));
  }
};

int serve(int argc, char** argv) {
  NodeStartRequest request{NodeConfig::make("127.0.0.1:0"), {}, std::make_shared<PrintingHost>(),
                           true};
  NodeConfig& config = request.config;
  std::optional<std::string> cert, key, ca;
  bool require_client_cert = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--client") {
      request.member = false;
      continue;
    }
    if (flag == "--require-client-cert") {
      require_client_cert = true;
      continue;
    }
    if (i + 1 >= argc) {
      say("failed {} needs a value", flag);
      return 1;
    }
    const std::string value = argv[++i];
    if (flag == "--bind") {
      config.bind = value;
    } else if (flag == "--seed") {
      config.seeds.push_back(value);
    } else if (flag == "--name") {
      config.name = value;
    } else if (flag == "--advertise") {
      config.advertise = value;
    } else if (flag == "--type") {
      TypeSettings settings;
      settings.name = value;
      request.types.push_back(std::move(settings));
    } else if (flag == "--heartbeat-ms") {
      config.membership.heartbeat = Duration::from_millis(std::stoull(value));
    } else if (flag == "--suspect-after-ms") {
      config.membership.suspect_after = Duration::from_millis(std::stoull(value));
    } else if (flag == "--dead-after-ms") {
      config.membership.dead_after = Duration::from_millis(std::stoull(value));
    } else if (flag == "--cert") {
      cert = value;
    } else if (flag == "--key") {
      key = value;
    } else if (flag == "--ca") {
      ca = value;
    } else {
      say("failed unknown flag {}", flag);
      return 1;
    }
  }
  if (cert && key) config.tls = TlsOptions{*cert, *key, ca, require_client_cert};

  // Declared first, so that the node goes before its threads.
  auto workers = WorkerPool::start(2);
  if (!workers.ok()) {
    say("failed {}", workers.error());
    return 1;
  }
  auto started = testing::run(*workers.value(), start_node(std::move(request)));
  if (!started.ok()) {
    say("failed {}", started.error());
    return 1;
  }
  const StartedNode& node = started.value();
  say("ready {}", address_text(node.handle.node()));
  for (std::string line; std::getline(std::cin, line) && line != "stop";) {
  }
  node.handle.send(node_command::Stop{});
  testing::run(*workers.value(), node.task.join());
  say("stopped");
  return 0;
}

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) { return quorl::serve(argc, argv); }
