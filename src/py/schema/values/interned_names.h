// Interned str objects for the attribute and method names the value writer
// and reader use on every value, made once for the process (the module
// loads in the main interpreter only).
#pragma once

#include "py/schema/schema_fault.h"

namespace quorl::py {

struct InternedNames {
  PyObject* utcoffset;
  PyObject* days;
  PyObject* seconds;
  PyObject* microseconds;
  PyObject* toordinal;
  PyObject* fromordinal;
  PyObject* hour;
  PyObject* minute;
  PyObject* second;
  PyObject* microsecond;
  PyObject* bytes;
  PyObject* name;  // _name_
  PyObject* items;
  PyObject* astimezone;
  PyObject* int_;     // int
  PyObject* is_safe;
  PyObject* sixty_four;  // the int 64, a shift
};

SchemaResult<const InternedNames*> interned_names();

}  // namespace quorl::py
