// Handoff events as short texts, for tests that compare them.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "node/host/observer_event.h"

namespace quorl::testing {

// The handoff events among `events`, as "started in m:Type" or
// "ended out m:Type".
inline std::vector<std::string> handoff_events(const std::vector<ObserverEvent>& events) {
  std::vector<std::string> out;
  for (const ObserverEvent& event : events) {
    if (const auto* started = std::get_if<observer_event::HandoffStarted>(&event)) {
      out.push_back(std::string("started ") + (started->out ? "out " : "in ") + started->actor);
    } else if (const auto* ended = std::get_if<observer_event::HandoffEnded>(&event)) {
      out.push_back(std::string("ended ") + (ended->out ? "out " : "in ") + ended->actor);
    }
  }
  return out;
}

}  // namespace quorl::testing
