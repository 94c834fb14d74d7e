// DateTimeState: datetime and time objects through their pickle state.
//
// The limited API reaches a datetime's fields only with one attribute
// lookup each, and makes a datetime only with a call whose arguments the
// class parses by keyword. Its pickle state holds every field in a few
// bytes: `__reduce__` gives the state and the tzinfo in one call, and the
// class takes them back as its two positional arguments, the form pickle
// itself relies on in every version. The writer and the reader use it for
// values of exactly the datetime and time classes; any other value keeps
// the attribute lookups and calls.
#pragma once

#include <cstdint>
#include <optional>

#include "py/binding/py_ref.h"
#include "py/schema/schema_fault.h"

namespace quorl::py {

struct WallTime {
  int64_t hour = 0, minute = 0, second = 0, microsecond = 0;
};

struct DateTimeFields {
  int64_t year = 1, month = 1, day = 1;
  WallTime time;
  PyRef tzinfo;  // None for a naive value
};

struct TimeFields {
  WallTime time;
  PyRef tzinfo;  // None for a naive value
};

// The fields of `value`, an instance of exactly the datetime class, and of
// exactly the time class; nothing when its state has another form.
SchemaResult<std::optional<DateTimeFields>> datetime_fields(PyObject* value);
SchemaResult<std::optional<TimeFields>> time_fields(PyObject* value);

// The datetime, or time, of these fields and `tzinfo` (a tzinfo). The class
// does not check fields given this way: they must be valid (years 1 to
// 9999, days of their month, hours below 24).
SchemaResult<PyRef> make_datetime_of(PyObject* datetime_class, int64_t year, int64_t month,
                                     int64_t day, const WallTime& time, PyObject* tzinfo);
SchemaResult<PyRef> make_time_of(PyObject* time_class, const WallTime& time, PyObject* tzinfo);

}  // namespace quorl::py
