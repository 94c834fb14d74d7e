// The module's functions, in the order the module adds them.
#pragma once

#include "py/binding/python.h"

namespace quorl::py {

extern PyMethodDef actor_function;     // actor_function.cc
extern PyMethodDef replicas_function;  // replicas.cc
extern PyMethodDef nobody_function;    // actor_function.cc

inline PyMethodDef* const kModuleFunctions[] = {&actor_function, &replicas_function,
                                                &nobody_function};

}  // namespace quorl::py
