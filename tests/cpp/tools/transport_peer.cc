// A node's transport in a process of its own, driven by lines on stdin and
// reporting on stdout, for the tests that run nodes in separate processes.
//
//   transport_peer [--cluster NAME] [--cert PEM --key PEM --ca PEM]
//
// It listens on 127.0.0.1 with a port the system chooses (TLS with client
// certificates when given the files) and prints
//   ready ADDRESS INCARNATION
// then reads commands:
//   send-address ADDRESS CHANNEL PAYLOAD
//   send-node ADDRESS INCARNATION CHANNEL PAYLOAD
//   stop                          (the orderly stop; the process then exits 0)
// and prints what happens:
//   received CHANNEL PAYLOAD from ADDRESS INCARNATION
//   refused TEXT
//   lost ADDRESS INCARNATION
//   unreachable ADDRESS INCARNATION
// An incarnation is written as 32 hexadecimal digits.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "core/base/overloaded.h"
#include "net/node_transport.h"
#include "net/runtime/task.h"
#include "net/runtime/worker_pool.h"
#include "testing/async.h"
#include "testing/say.h"

namespace quorl {
namespace {

using testing::say;

std::string hex_of(const Incarnation& incarnation) {
  std::string text;
  for (uint8_t byte : incarnation) text += fmt::format("{:02x}", byte);
  return text;
}

std::optional<Incarnation> incarnation_of(const std::string& hex) {
  Incarnation incarnation{};
  if (hex.size() != 32) return std::nullopt;
  for (size_t i = 0; i < 16; ++i) {
    incarnation[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return incarnation;
}

std::string node_text(const NodeId& node) {
  return fmt::format("{} {}", node.address.value_or("-"), hex_of(node.incarnation));
}

// The node task's part: takes every inbound event and reports it.
asio::awaitable<void> report_inbound(Receiver<InboxEvent> inbound) {
  while (std::optional<InboxEvent> event = co_await inbound.recv()) {
    std::visit(Overloaded{[](Received& received) {
                            received.connection->release(received.stream, received.credit);
                            say("received {} {} from {}", received.name,
                                std::string(received.payload.begin(), received.payload.end()),
                                node_text(received.connection->peer()));
                          },
                          [](Local& local) { say("local {}", local.name); },
                          [](DialRefused& refused) { say("refused {}", refused.text()); },
                          [](DialFailed& failed) {
                            say("unreached {}: {}", failed.address, failed.reason);
                          }},
               *event);
  }
}

int serve(int argc, char** argv) {
  TransportOptions options;
  options.bind = "127.0.0.1:0";
  std::optional<std::string> cert, key, ca;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--cluster") options.config.cluster_name = value;
    if (flag == "--cert") cert = value;
    if (flag == "--key") key = value;
    if (flag == "--ca") ca = value;
  }
  if (cert && key) options.tls = TlsOptions{*cert, *key, ca, true};
  options.config.peer_event_hook = [](PeerEvent event) {
    say("{} {}", event.kind == PeerEvent::Kind::Lost ? "lost" : "unreachable", node_text(event.node));
  };

  // Declared first, so that the transport goes before its threads.
  auto workers = WorkerPool::start(2);
  if (!workers.ok()) {
    say("failed {}", workers.error());
    return 1;
  }
  auto started = testing::run(*workers.value(), start_node_transport(std::move(options)));
  if (!started.ok()) {
    say("failed {}", started.error());
    return 1;
  }
  NodeTransport& transport = started.value();
  NodeContext& node = transport.context;
  spawn(workers.value()->context(), report_inbound(std::move(transport.inbound)));
  say("ready {}", node_text(node.self));

  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command, address, incarnation, channel, payload;
    words >> command;
    SendTarget target;
    if (command == "send-address") {
      words >> address >> channel >> payload;
      target = address;
    } else if (command == "send-node") {
      words >> address >> incarnation >> channel >> payload;
      std::optional<Incarnation> parsed = incarnation_of(incarnation);
      if (!parsed) {
        say("failed bad incarnation {}", incarnation);
        continue;
      }
      target = NodeId{address, *parsed};
    } else if (command == "stop") {
      break;
    } else {
      say("failed unknown command {}", command);
      continue;
    }
    auto sent = Pool::send(node, target, channel,
                           ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    if (!sent.ok()) say("failed {}", sent.error());
  }
  testing::run(*workers.value(), node.stop(Duration{5, 0}));
  say("stopped");
  return 0;
}

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) { return quorl::serve(argc, argv); }
