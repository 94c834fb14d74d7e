/*
 * Packs date and time fields into the byte string that datetime and time accept as pickle state,
 * then calls the class with it and the tzinfo. Both makers share the same packing of the wall
 * time, which a datetime puts after its four date bytes.
 */
#include "py/schema/values/datetime_state.h"

#include "py/schema/schema_calls.h"

namespace quorl::py {
namespace {

// The pickle state of a datetime: year (2 bytes), month, day, hour,
// minute, second, microsecond (3 bytes), every number big-endian; of a
// time, the last seven of them.
constexpr size_t kDateTimeStateSize = 10;
constexpr size_t kTimeStateSize = 6;

// Writes exactly six bytes. The casts drop higher bits silently, so an hour of 256 would be stored
// as 0. Microsecond 999999 is 0x0F423F and becomes 0F 42 3F.
void put_wall_time(uint8_t* bytes, const WallTime& time) {
  bytes[0] = static_cast<uint8_t>(time.hour);
  bytes[1] = static_cast<uint8_t>(time.minute);
  bytes[2] = static_cast<uint8_t>(time.second);
  bytes[3] = static_cast<uint8_t>(time.microsecond >> 16);
  bytes[4] = static_cast<uint8_t>(time.microsecond >> 8);
  bytes[5] = static_cast<uint8_t>(time.microsecond);
}

// cls(state, tzinfo)
SchemaResult<PyRef> from_state(PyObject* cls, const uint8_t* bytes, size_t size, PyObject* tzinfo) {
  QUORL_ASSIGN_OR_RETURN(
      PyRef state, checked_call(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes),
                                                          static_cast<Py_ssize_t>(size))));
  // The spare slot before the arguments is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the
  // callee may overwrite it for the time of the call.
  PyObject* args[3] = {nullptr, state.get(), tzinfo};
  return checked_call(
      PyObject_Vectorcall(cls, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

SchemaResult<PyRef> make_datetime_of(PyObject* datetime_class, int64_t year, int64_t month,
                                     int64_t day, const WallTime& time, PyObject* tzinfo) {
  uint8_t bytes[kDateTimeStateSize];
  // High byte first: 2024 is 0x07E8 and becomes 07 E8.
  bytes[0] = static_cast<uint8_t>(year >> 8);
  bytes[1] = static_cast<uint8_t>(year);
  bytes[2] = static_cast<uint8_t>(month);
  bytes[3] = static_cast<uint8_t>(day);
  put_wall_time(bytes + 4, time);
  return from_state(datetime_class, bytes, sizeof(bytes), tzinfo);
}

SchemaResult<PyRef> make_time_of(PyObject* time_class, const WallTime& time, PyObject* tzinfo) {
  uint8_t bytes[kTimeStateSize];
  put_wall_time(bytes, time);
  return from_state(time_class, bytes, sizeof(bytes), tzinfo);
}

}  // namespace quorl::py
