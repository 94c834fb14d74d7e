/*
 * Turns an event into its mask bit by the variant alternative it holds, never by the event's
 * fields.
 */
#include "node/host/observer_event.h"

#include "core/base/overloaded.h"

namespace quorl {

// A mask with 0x40 set takes in both HandoffEnded and HandoffUnfinished; no mask can tell them
// apart.
uint16_t event_bit(const ObserverEvent& event) {
  using namespace observer_event;
  // There is no catch-all, so a kind added to the variant without a lambda here fails to compile.
  return std::visit(
      Overloaded{
          [](const MemberChanged&) { return event_bits::kMemberChanged; },
          [](const WriteFailed&) { return event_bits::kWriteFailed; },
          [](const HandoffStarted&) { return event_bits::kHandoffStarted; },
          [](const HandoffEnded&) { return event_bits::kHandoffEnded; },
          [](const HandoffUnfinished&) { return event_bits::kHandoffEnded; },
          [](const ConnectionLost&) { return event_bits::kConnectionLost; },
          [](const MessageDropped&) { return event_bits::kMessageDropped; },
          [](const ActivationStarted&) { return event_bits::kActivationStarted; },
          [](const ActivationEnded&) { return event_bits::kActivationEnded; },
          [](const ActivationFailed&) { return event_bits::kActivationFailed; },
      },
      event);
}

}  // namespace quorl
