// The classes the module adds at import, each defined in the file of its
// own name. The module adds them in the order of kModuleClasses.
#pragma once

#include <array>
#include <utility>

#include "py/binding/native_type.h"

namespace quorl::py {

extern TypeCell actor_type;            // actor_classes.cc
extern TypeCell defaulted_actor_type;  // actor_classes.cc
extern TypeCell actor_system_type;     // actor_system.cc
extern TypeCell client_type;           // client.cc
extern TypeCell writes_type;           // writes.cc
extern TypeCell context_type;          // context.cc
extern TypeCell state_type;            // state.cc
extern TypeCell schedule_type;         // schedule.cc
extern TypeCell ref_type;              // ref.cc
extern TypeCell runtime_type;          // runtime.cc
extern TypeCell schema_type;           // schema_object.cc

// The classes after Awaited, by the names the module gives them.
inline const std::array<std::pair<const char*, TypeCell*>, 11> kModuleClasses = {{
    {"Actor", &actor_type},
    {"DefaultedActor", &defaulted_actor_type},
    {"ActorSystem", &actor_system_type},
    {"Client", &client_type},
    {"Writes", &writes_type},
    {"Context", &context_type},
    {"State", &state_type},
    {"Schedule", &schedule_type},
    {"Ref", &ref_type},
    {"Runtime", &runtime_type},
    {"Schema", &schema_type},
}};

}  // namespace quorl::py
