// ObserverEvent: one event for the program's observer, built by the node
// (membership, handoffs, connections, writes, routing) or by the loop
// (activations and local drops), and carried to the loop that reports it.
//
// Each kind has a bit in the system's 16-bit event mask, which says whether
// the observer wants that kind at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/membership/member_record.h"
#include "core/membership/node_id.h"
#include "node/replication/write_failure.h"

namespace quorl {

// A value of the host's own (a Python object) that an event carries without
// the node knowing what it is; the host releases it as it sees fit.
class HostObject {
 public:
  virtual ~HostObject() = default;
};

namespace observer_event {

struct MemberChanged {
  NodeId node;
  MemberStatus status = MemberStatus::alive;
  std::optional<MemberStatus> previous;  // none for a member new to this node
  bool unreached = false;  // a client's own view: its dead means "not reached"
};

struct WriteFailed {
  std::string actor;
  std::string key;
  bool write = true;  // a write of the state; false for the read that activates the key
  WriteFailure::Kind reason = WriteFailure::Kind::Unavailable;
  std::string message;
};

struct HandoffStarted {
  std::string actor;
  bool out = false;  // keys move away from this node; false: to it
};

struct HandoffEnded {
  std::string actor;
  bool out = false;
};

// The outgoing transfers of a type that a leaving node stopped waiting for.
struct HandoffUnfinished {
  std::string actor;
  std::vector<std::string> transfers;
};

struct ConnectionLost {
  NodeId node;
};

struct MessageDropped {
  std::string actor;
  std::string key;
  std::string reason;
};

struct ActivationStarted {
  std::string actor;
  std::string key;
};

struct ActivationEnded {
  std::string actor;
  std::string key;
};

struct ActivationFailed {
  std::string actor;
  std::string key;
  std::unique_ptr<HostObject> error;  // what the body raised
};

}  // namespace observer_event

using ObserverEvent =
    std::variant<observer_event::MemberChanged, observer_event::WriteFailed,
                 observer_event::HandoffStarted, observer_event::HandoffEnded,
                 observer_event::HandoffUnfinished, observer_event::ConnectionLost,
                 observer_event::MessageDropped, observer_event::ActivationStarted,
                 observer_event::ActivationEnded, observer_event::ActivationFailed>;

// The bits of the event mask, one per event class the observer receives.
namespace event_bits {
inline constexpr uint16_t kMemberChanged = 0x1;
inline constexpr uint16_t kActivationStarted = 0x2;
inline constexpr uint16_t kActivationEnded = 0x4;
inline constexpr uint16_t kActivationFailed = 0x8;
inline constexpr uint16_t kWriteFailed = 0x10;
inline constexpr uint16_t kHandoffStarted = 0x20;
inline constexpr uint16_t kHandoffEnded = 0x40;
inline constexpr uint16_t kConnectionLost = 0x80;
inline constexpr uint16_t kMessageDropped = 0x100;
// Every class; the bits above 0x100 have none.
inline constexpr uint16_t kAll = 0xffff;
}  // namespace event_bits

// The bit of the event's class (an unfinished handoff is a HandoffEnded).
uint16_t event_bit(const ObserverEvent& event);

}  // namespace quorl
