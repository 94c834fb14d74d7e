/*
 * Fills one static InternedNames on first use and returns the same pointer from then on; its
 * objects are held for the life of the process.
 */
#include "py/schema/values/interned_names.h"

namespace quorl::py {

SchemaResult<const InternedNames*> interned_names() {
  static InternedNames names;
  static bool made = false;
  if (made) return &names;
  struct Entry {
    PyObject** slot;
    const char* text;
  };
  const Entry entries[] = {
      {&names.utcoffset, "utcoffset"},     {&names.days, "days"},
      {&names.seconds, "seconds"},         {&names.microseconds, "microseconds"},
      {&names.toordinal, "toordinal"},     {&names.fromordinal, "fromordinal"},
      {&names.hour, "hour"},               {&names.minute, "minute"},
      {&names.second, "second"},           {&names.microsecond, "microsecond"},
      {&names.bytes, "bytes"},             {&names.name, "_name_"},
      {&names.items, "items"},             {&names.astimezone, "astimezone"},
      {&names.int_, "int"},                {&names.is_safe, "is_safe"},
  };
  for (const Entry& entry : entries) {
    // A call that failed part way leaves `made` false and keeps the slots it filled. The next call
    // passes over those and goes on at the first empty one, which works because a static starts
    // out zeroed.
    if (*entry.slot != nullptr) continue;
    *entry.slot = PyUnicode_InternFromString(entry.text);
    if (*entry.slot == nullptr) return python_fault();
  }
  if (names.sixty_four == nullptr) {
    names.sixty_four = PyLong_FromLong(64);
    if (names.sixty_four == nullptr) return python_fault();
  }
  made = true;
  return &names;
}

}  // namespace quorl::py
