// DateTimeState: datetime and time objects made from their pickle state.
//
// The limited API makes a datetime only with a call whose arguments the
// class parses by keyword. Its pickle state holds every field in a few
// bytes, and the class takes the state and the tzinfo back as its two
// positional arguments, the form pickle itself relies on in every version.
// The reader makes values of exactly the datetime and time classes so.
#pragma once

#include <cstdint>

#include "py/binding/py_ref.h"
#include "py/schema/schema_fault.h"

namespace quorl::py {

// Days from 0001-01-01 (ordinal 1) to 1970-01-01.
inline constexpr int64_t kEpochOrdinal = 719163;

struct WallTime {
  int64_t hour = 0, minute = 0, second = 0, microsecond = 0;
};

// The datetime, or time, of these fields and `tzinfo` (a tzinfo). The class
// does not check fields given this way: they must be valid (years 1 to
// 9999, days of their month, hours below 24).
SchemaResult<PyRef> make_datetime_of(PyObject* datetime_class, int64_t year, int64_t month,
                                     int64_t day, const WallTime& time, PyObject* tzinfo);
SchemaResult<PyRef> make_time_of(PyObject* time_class, const WallTime& time, PyObject* tzinfo);

}  // namespace quorl::py
