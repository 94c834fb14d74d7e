/*
 * Turns native events into objects of the package's event classes and schedules the observer with
 * them. The order of kEventClasses ties the parts together: observer_wants sets bit i for entry i,
 * and class_name goes from an event's bit back to the entry. Delivery imports the class, builds
 * its positional arguments according to the event's type and calls the loop's call_soon. A failure
 * on that path ends in deliver_event, which clears the Python error.
 */
#include "py/bridge/observer_events.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/base/overloaded.h"
#include "py/binding/conversions.h"
#include "py/system/node_values.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

// Lets an event carry a Python object as an opaque HostObject. It owns a reference, so the object
// lives as long as the event does; `get` lends the pointer without a new reference.
class PyHostObject final : public HostObject {
 public:
  explicit PyHostObject(PyRef object) : object_(std::move(object)) {}
  PyObject* get() const { return object_.get(); }

 private:
  PyRef object_;
};

// The event classes of the package, in the order of their bits.
constexpr const char* kEventClasses[] = {
    "MemberChanged",  "ActivationStarted", "ActivationEnded", "ActivationFailed", "WriteFailed",
    "HandoffStarted", "HandoffEnded",      "ConnectionLost",  "MessageDropped",
};

// The bit's position is the index in the table: 4 is 1 << 2, which gives "ActivationEnded". A
// value that is not exactly one of the table's bits gives null.
const char* class_name(uint16_t bit) {
  for (size_t i = 0; i < std::size(kEventClasses); ++i) {
    if (bit == (1u << i)) return kEventClasses[i];
  }
  return nullptr;
}

const char* reason_name(WriteFailure::Kind kind) {
  switch (kind) {
    case WriteFailure::Kind::Unavailable:
      return "unavailable";
    case WriteFailure::Kind::Fenced:
      return "fenced";
    case WriteFailure::Kind::TooLarge:
      return "too_large";
  }
  return "unavailable";
}

const char* direction(bool out) { return out ? "out" : "in"; }

// Positional arguments, made one after another until one fails.
class Arguments {
 public:
  // `make` runs only while nothing has failed. After the first failure the later ones are skipped,
  // so no Python call is made with that exception pending, and `tuple` can still report it.
  template <class Make>
  Arguments& add(Make&& make) {
    if (!ok_) return *this;
    PyResult<PyRef> made = std::forward<Make>(make)();
    if (made.ok()) {
      items_.push_back(std::move(made).value());
    } else {
      ok_ = false;
    }
    return *this;
  }
  Arguments& text(std::string_view value) {
    return add([&] { return new_text(value); });
  }
  Arguments& node(const NodeId& node) {
    return add([&] { return make_node_id(node); });
  }
  Arguments& object(PyObject* value) {
    // Takes a new reference, because `tuple` gives away the reference of each item.
    return add([&]() -> PyResult<PyRef> { return PyRef::borrow(value); });
  }

  PyResult<PyRef> tuple() {
    if (!ok_) return raised();
    QUORL_ASSIGN_OR_RETURN(PyRef made, checked(PyTuple_New(static_cast<Py_ssize_t>(items_.size()))));
    for (size_t i = 0; i < items_.size(); ++i) {
      // PyTuple_SetItem takes over the reference it is given, hence the release: a PyRef that kept
      // it would drop it a second time.
      PyTuple_SetItem(made.get(), static_cast<Py_ssize_t>(i), items_[i].release());
    }
    return made;
  }

 private:
  std::vector<PyRef> items_;
  bool ok_ = true;
};

PyResult<PyRef> strings_to_tuple(std::vector<std::string> texts) {
  Arguments items;
  for (const std::string& text : texts) items.text(text);
  return items.tuple();
}

// The positional arguments of the event's class.
PyResult<PyRef> event_arguments(ObserverEvent& event) {
  using namespace observer_event;
  // The order of the calls in each case is the order of the class's parameters, so it must change
  // together with the class.
  Arguments arguments;
  std::visit(
      Overloaded{
          [&](MemberChanged& changed) {
            arguments.node(changed.node).text(member_status_name(changed.status));
            if (changed.previous) {
              arguments.text(member_status_name(*changed.previous));
            } else {
              // None fills the place of the previous status, so that the flag after it stays the
              // fourth argument.
              arguments.object(Py_None);
            }
            // Passed only when set: a change has three arguments, or four when `unreached` is
            // true.
            if (changed.unreached) arguments.object(Py_True);
          },
          [&](WriteFailed& failed) {
            arguments.text(failed.actor)
                .text(failed.key)
                .text(failed.write ? "write" : "activate")
                .text(reason_name(failed.reason))
                .text(failed.message);
          },
          [&](HandoffStarted& started) {
            arguments.text(started.actor).text(direction(started.out));
          },
          [&](HandoffEnded& ended) { arguments.text(ended.actor).text(direction(ended.out)); },
          [&](HandoffUnfinished& unfinished) {
            arguments.text(unfinished.actor).text("out").add([&] {
              // Moves the transfers out of the event, which is not read again after its arguments
              // are made.
              return strings_to_tuple(std::move(unfinished.transfers));
            });
          },
          [&](ConnectionLost& lost) { arguments.node(lost.node); },
          [&](MessageDropped& dropped) {
            arguments.text(dropped.actor).text(dropped.key).text(dropped.reason);
          },
          [&](ActivationStarted& started) { arguments.text(started.actor).text(started.key); },
          [&](ActivationEnded& ended) { arguments.text(ended.actor).text(ended.key); },
          [&](ActivationFailed& failed) {
            // `failed.error` must be set, since it is dereferenced here without a test.
            arguments.text(failed.actor).text(failed.key).object(host_object_value(*failed.error));
          },
      },
      event);
  return arguments.tuple();
}

// Must run on the loop's own thread, because call_soon neither locks the loop nor wakes it from
// another one. The scheduled call holds the observer and the event object until it runs, so the
// references here can go at once. What the observer raises then goes to the loop's exception
// handler, not to this code.
PyStatus deliver(PyObject* loop, PyObject* observer, ObserverEvent& event) {
  QUORL_ASSIGN_OR_RETURN(PyRef event_class,
                         import_attribute("quorl", class_name(event_bit(event))));
  QUORL_ASSIGN_OR_RETURN(PyRef arguments, event_arguments(event));
  QUORL_ASSIGN_OR_RETURN(PyRef made, checked(PyObject_CallObject(event_class.get(),
                                                                 arguments.get())));
  QUORL_TRY(checked(PyObject_CallMethod(loop, "call_soon", "OO", observer, made.get())));
  return {};
}

}  // namespace

std::unique_ptr<HostObject> host_object(PyRef object) {
  return std::make_unique<PyHostObject>(std::move(object));
}

// The cast is unchecked: the object must come from host_object. The pointer is borrowed and valid
// only while `object` lives.
PyObject* host_object_value(const HostObject& object) {
  return static_cast<const PyHostObject&>(object).get();
}

PyStatus observer_wants(SystemRecord& system) {
  PyObject* wants = PyObject_GetAttrString(system.observer(), "wants");
  if (wants == nullptr) {
    // Only a missing attribute means that the observer takes everything. Another exception, such
    // as one raised by a property, is returned.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
    PyErr_Clear();
    system.set_event_mask(event_bits::kAll);
    return {};
  }
  PyRef owned_wants = PyRef::steal(wants);
  QUORL_ASSIGN_OR_RETURN(PyRef package, checked(PyImport_ImportModule("quorl")));
  // Gathered in a local and stored after the last answer, so a failure halfway leaves no partial
  // mask. An observer that accepts only MemberChanged (bit 0) and WriteFailed (bit 4) gets 1 + 16
  // = 17.
  uint16_t mask = 0;
  for (size_t i = 0; i < std::size(kEventClasses); ++i) {
    QUORL_ASSIGN_OR_RETURN(PyRef event_class, attribute(package.get(), kEventClasses[i]));
    QUORL_ASSIGN_OR_RETURN(PyRef answer, checked(PyObject_CallFunctionObjArgs(
                                             wants, event_class.get(), nullptr)));
    // The answer may be any object. Its truth test can run Python code and raise, which gives -1.
    const int accepted = PyObject_IsTrue(answer.get());
    if (accepted < 0) return raised();
    if (accepted == 1) mask |= static_cast<uint16_t>(1u << i);
  }
  system.set_event_mask(mask);
  return {};
}

void deliver_event(PyObject* loop, PyObject* observer, ObserverEvent event) {
  if (!deliver(loop, observer, event).ok()) PyErr_Clear();
}

void report_event(SystemRecord& system, ObserverEvent event) {
  // A system whose references the collector dropped reports nothing more.
  if ((system.event_mask() & event_bit(event)) == 0 || system.observer() == nullptr) return;
  // The clone gives this call its own reference to the loop, which stays valid even if the slot is
  // emptied during the delivery.
  PyRef loop = system.loop_slot.with([](const PyRef& held) { return held.clone(); });
  if (loop) deliver_event(loop.get(), system.observer(), std::move(event));
}

}  // namespace quorl::py
