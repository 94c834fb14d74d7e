// The actor types a system knows: those the program hands over, and those it
// resolves by their name "module:qualname" when only the name is at hand (a
// message, a behaviour page, `_resolve`).
//
// Resolving imports the module the name points at and walks the qualname's
// attributes; the name must be made of dotted identifiers on both sides of
// its colon, so a name that came from a peer or a store can import no
// relative module and reach nothing defined inside a function. A name that
// failed is remembered and not imported again until the program hands that
// type over itself. Loop thread only; the type lock is never held across
// the import.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "node/command/type_settings.h"
#include "py/system/system_record.h"
#include "py/types/actor_type.h"

namespace quorl::py {

// The type called `name`, from the table or else imported, registered and
// told to the node; none when the name does not resolve, which is recorded
// and told to the node too. Raises nothing.
std::shared_ptr<const ActorType> resolve_actor_type(SystemRecord& system, std::string_view name);

// The same, resolved again only when `hint` no longer holds: what one who
// resolves the same name again and again keeps.
std::shared_ptr<const ActorType> resolve_actor_type(SystemRecord& system, std::string_view name,
                                                    TypeHint& hint);

// The node's request to learn `name`: resolves it as above, and answers
// the node with HostType or UnhostType also when the name was known or had
// failed already, so that the node hears back about every request.
void answer_learn_request(SystemRecord& system, std::string_view name);

// The Actor or DefaultedActor the table holds for `name`, or empty.
PyRef find_actor_type(SystemRecord& system, std::string_view name);

// Records a type the program hands over (under its name, replacing an
// earlier one) and tells the node; the same object with the same type again
// changes nothing. `type` is the one `object` holds: the table keeps it only
// while the object does.
void learn_actor_type(SystemRecord& system, PyObject* object,
                      const std::shared_ptr<const ActorType>& type);

// What the node is told of every known type, and the names that failed.
std::vector<TypeSettings> known_type_names(SystemRecord& system);
std::vector<std::string> failed_type_names(SystemRecord& system);

// Whether `name` is "module:qualname" with a module and a qualname made of
// dotted identifiers: the only names that are imported.
bool is_importable_name(std::string_view name);

}  // namespace quorl::py
