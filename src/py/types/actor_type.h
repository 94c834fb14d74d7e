// ActorType: what `@actor` makes of an async body: the name every node
// resolves to the same code, the body, the schemas of its state and its
// messages, its options, an optional default initial state, and for the
// types of quorl.collections the collection whose body is built in.
//
// Immutable once built and shared by its Actor or DefaultedActor, the type
// tables of the systems that meet it and its activations.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "collections/collection.h"
#include "core/actor/actor_options.h"
#include "node/command/type_settings.h"
#include "py/binding/py_result.h"

namespace quorl::py {

struct ActorType {
  ActorOptions options;
  std::string name;  // "module:qualname"
  PyRef body;
  PyRef state_schema;    // a Schema
  PyRef message_schema;  // a Schema
  // The native collection its keys run in place of `body`; null for most.
  std::shared_ptr<const CollectionBehavior> behavior;
  PyRef initial;  // empty: the type has no default initial state

  // What the node is told of the type.
  TypeSettings settings() const;
};

// The type of `body` under `options`, checked; `initial` may be empty.
PyResult<std::shared_ptr<const ActorType>> define_actor_type(PyObject* body,
                                                             const ActorOptions& options,
                                                             PyRef initial);

// The replica count a type under `name` may have: ValueError for none, or
// for several copies of a pinned type.
PyStatus check_replicas(const std::string& name, const ActorOptions& options);

// The same type under `name`, with `replicas` and `write` replaced: the
// body, schemas, collection and initial state are shared.
std::shared_ptr<const ActorType> copy_actor_type(const ActorType& type, std::string name,
                                                 uint64_t replicas, WriteLevel write);

// A new DefaultedActor when the type has an initial state, else an Actor.
PyResult<PyRef> wrap_actor_type(std::shared_ptr<const ActorType> type);

// The type of an Actor or DefaultedActor; TypeError "{} is not an actor
// type; decorate its body with @actor" (the object's type name) for
// anything else.
PyResult<std::shared_ptr<const ActorType>> actor_type_of(PyObject* object);
// The same, borrowed: `object` holds it while it lives.
PyResult<const std::shared_ptr<const ActorType>*> held_actor_type(PyObject* object);

// `@actor(...)` before it meets its body: a Decorator holding the options
// and the initial state.
PyResult<PyRef> create_decorator_object(ActorOptions options, PyRef initial);

}  // namespace quorl::py
