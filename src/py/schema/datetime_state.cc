/*
 * Reads and builds datetime and time objects through the compact bytes of their pickle state. For
 * reading, reduce() calls __reduce__ and checks the shape before any byte is decoded; for
 * building, from_state() passes the packed bytes to the class. The last six bytes of a datetime
 * state are laid out like a whole time state, so wall_time_at() and put_wall_time() serve both. An
 * unexpected shape gives an empty optional, while a failed Python call gives a fault.
 */
#include "py/schema/datetime_state.h"

#include <optional>

#include "py/schema/interned_names.h"
#include "py/schema/schema_calls.h"

namespace quorl::py {
namespace {

// The pickle state of a datetime: year (2 bytes), month, day, hour,
// minute, second, microsecond (3 bytes), every number big-endian; of a
// time, the last seven of them.
constexpr size_t kDateTimeStateSize = 10;
// Hour, minute and second take one byte each and the microsecond three; a datetime has four more
// bytes in front, for the date.
constexpr size_t kTimeStateSize = 6;

struct State {
  PyRef reduced;  // (class, (state, tzinfo)): holds the two below
  const uint8_t* bytes = nullptr;
  PyObject* tzinfo = Py_None;
};

// value.__reduce__(): its state of `size` bytes, or nothing when it has
// another shape.
SchemaResult<std::optional<State>> reduce(PyObject* value, size_t size) {
  QUORL_ASSIGN_OR_RETURN(const InternedNames* names, interned_names());
  State state;
  QUORL_ASSIGN_OR_RETURN(state.reduced, call_method(value, names->reduce));
  PyObject* reduced = state.reduced.get();
  if (!PyTuple_Check(reduced) || PyTuple_Size(reduced) != 2) return std::optional<State>();
  PyObject* arguments = PyTuple_GetItem(reduced, 1);
  if (!PyTuple_Check(arguments)) return std::optional<State>();
  const Py_ssize_t count = PyTuple_Size(arguments);
  // The tzinfo is left out of the state of a naive value, so one argument is as valid as two;
  // `tzinfo` then keeps its default, None.
  if (count < 1 || count > 2) return std::optional<State>();
  PyObject* bytes = PyTuple_GetItem(arguments, 0);
  // The decoders read at fixed offsets without a bound check, so the exact size has to be settled
  // here.
  if (!PyBytes_Check(bytes) || PyBytes_Size(bytes) != static_cast<Py_ssize_t>(size)) {
    return std::optional<State>();
  }
  state.bytes = reinterpret_cast<const uint8_t*>(PyBytes_AsString(bytes));
  if (count == 2) state.tzinfo = PyTuple_GetItem(arguments, 1);
  // The move hands over the reference to the tuple, not the tuple itself, so `bytes` and `tzinfo`
  // still point into live objects.
  return std::optional<State>(std::move(state));
}

// The microsecond is put together from high to low byte: 07 A1 20 gives 458752 + 41216 + 32 =
// 500000.
WallTime wall_time_at(const uint8_t* bytes) {
  return {bytes[0], bytes[1], bytes[2], (int64_t{bytes[3]} << 16) | (bytes[4] << 8) | bytes[5]};
}

// Each cast keeps the low eight bits. The largest microsecond, 999999, is 0F 42 3F and fits the
// three bytes.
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
  // The empty first slot belongs to PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee
  // overwrite the element before the arguments for the length of the call.
  PyObject* args[3] = {nullptr, state.get(), tzinfo};
  return checked_call(
      PyObject_Vectorcall(cls, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

SchemaResult<std::optional<DateTimeFields>> datetime_fields(PyObject* value) {
  QUORL_ASSIGN_OR_RETURN(std::optional<State> state, reduce(value, kDateTimeStateSize));
  if (!state) return std::optional<DateTimeFields>();
  const uint8_t* bytes = state->bytes;
  DateTimeFields fields;
  // Big-endian: 07 E8 gives 1792 + 232 = 2024.
  fields.year = (bytes[0] << 8) | bytes[1];
  fields.month = bytes[2];
  fields.day = bytes[3];
  fields.time = wall_time_at(bytes + 4);
  // The tuple behind `state` is released on return, so the fields need their own reference.
  fields.tzinfo = PyRef::borrow(state->tzinfo);
  return std::optional<DateTimeFields>(std::move(fields));
}

SchemaResult<std::optional<TimeFields>> time_fields(PyObject* value) {
  QUORL_ASSIGN_OR_RETURN(std::optional<State> state, reduce(value, kTimeStateSize));
  if (!state) return std::optional<TimeFields>();
  return std::optional<TimeFields>(
      TimeFields{wall_time_at(state->bytes), PyRef::borrow(state->tzinfo)});
}

SchemaResult<PyRef> make_datetime_of(PyObject* datetime_class, int64_t year, int64_t month,
                                     int64_t day, const WallTime& time, PyObject* tzinfo) {
  uint8_t bytes[kDateTimeStateSize];
  // The inverse of datetime_fields(): 2024 is stored as 07 E8, and the wall time starts at offset
  // 4.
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
