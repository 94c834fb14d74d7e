// Nodes on loopback whose keys a test activates, writes, deletes and lists
// through the node commands, as the binding does.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/actor/actor_key.h"
#include "core/replication/pages.h"
#include "net/runtime/oneshot.h"
#include "net/runtime/timer.h"
#include "node/command/node_command.h"
#include "testing/async.h"
#include "testing/running_node.h"

namespace quorl::testing {

// Sends the command that `make` builds around an answer channel and waits
// for its answer, at most `limit`; none when the channel closed or the
// limit passed.
template <class T, class Make>
std::optional<T> command_answer(WorkerPool& workers, const RunningNode& node, Make make,
                                Duration limit = Duration{30, 0}) {
  auto [answer, answered] = make_oneshot<T>();
  node.handle().send(make(std::move(answer)));
  auto waited = run(workers, [](OneshotReceiver<T> answered, Duration limit)
                                 -> asio::awaitable<std::optional<std::optional<T>>> {
    co_return co_await with_timeout(limit, answered.wait());
  }(std::move(answered), limit));
  if (!waited) return std::nullopt;
  return std::move(*waited);
}

inline std::optional<ActivationAnswer> activate_key(WorkerPool& workers, const RunningNode& node,
                                                    const ActorKey& key,
                                                    std::optional<PageMap> initial) {
  return command_answer<ActivationAnswer>(workers, node, [&](OneshotSender<ActivationAnswer> answer) {
    return node_command::ActivateKey{std::move(answer), key.actor, key.key, std::move(initial)};
  });
}

// The token of a successful activation, else 0.
inline uint64_t activated_token(WorkerPool& workers, const RunningNode& node, const ActorKey& key,
                                std::optional<PageMap> initial = PageMap{}) {
  const auto answer = activate_key(workers, node, key, std::move(initial));
  if (!answer || !std::holds_alternative<activation::Activated>(*answer)) return 0;
  return std::get<activation::Activated>(*answer).token;
}

inline std::optional<WriteAnswer> write_key(WorkerPool& workers, const RunningNode& node,
                                            const ActorKey& key, PageMap pages, uint64_t token,
                                            bool keep_active = true) {
  return command_answer<WriteAnswer>(workers, node, [&](OneshotSender<WriteAnswer> answer) {
    return node_command::WriteState{keep_active, std::move(answer), std::move(pages), token, key.actor,
                                    key.key};
  });
}

inline std::optional<WriteAnswer> delete_key(WorkerPool& workers, const RunningNode& node,
                                             const ActorKey& key, uint64_t token,
                                             bool keep_active = false) {
  return command_answer<WriteAnswer>(workers, node, [&](OneshotSender<WriteAnswer> answer) {
    return node_command::DeleteKey{keep_active, std::move(answer), token, key.actor, key.key};
  });
}

inline std::vector<KeyListing> stored_keys(WorkerPool& workers, const RunningNode& node) {
  return command_answer<std::vector<KeyListing>>(
             workers, node,
             [](OneshotSender<std::vector<KeyListing>> answer) {
               return node_command::QueryStored{std::move(answer)};
             })
      .value_or(std::vector<KeyListing>{});
}

// The failure text of an answer, or "" for a success or no answer.
inline std::string failure_text(const std::optional<WriteAnswer>& answer) {
  return answer && !answer->ok() ? answer->error().message : "";
}

}  // namespace quorl::testing
