/*
 * Turns Python values into msgpack bytes as a compiled schema directs, and tells whether a schema
 * row takes a given value. The entry points at the end make or take a WriteContext and hand a row
 * and a value to Writer, whose dump looks up the row's node and passes the value to the function
 * for its kind; containers, unions and dataclasses come back to dump for their parts. A failure
 * travels back as a result, either a schema fault with a message or a Python exception left
 * pending. Bytes are appended during the walk, so after a failure the output may hold part of a
 * value and must be thrown away.
 */
#include "py/schema/values/value_writer.h"

#include <algorithm>
#include <cstring>

#include "core/base/civil_time.h"
#include "core/base/endian.h"
#include "py/schema/compile/class_fields.h"
#include "py/schema/values/datetime_state.h"
#include "py/schema/depth_guard.h"
#include "py/schema/values/instance_fields.h"
#include "py/schema/values/interned_names.h"
#include "py/schema/values/literal_values.h"
#include "py/system/module_types.h"
#include "py/schema/values/plain_scalars.h"
#include "py/system/ref.h"
#include "py/schema/schema_calls.h"

namespace quorl::py {
namespace {

// The levels of the writes under way on this thread.
[[gnu::tls_model("initial-exec")]] thread_local int write_depth = 0;

// Leaves a RecursionError pending and reports it as a Python fault, not a schema fault, so the
// dataclass fields it passes on its way out add no prefix to it.
Failure<SchemaFault> too_deep() {
  PyErr_Format(PyExc_RecursionError, "the value nests deeper than %d levels", kMaxValueDepth);
  return python_fault();
}

// "expected {word}, got {qualname of the value's type}".
Failure<SchemaFault> expected(std::string_view word, PyObject* value) {
  // Naming the type can itself fail; that fault then takes the place of the intended message.
  SchemaResult<std::string> got = qualname_of(value);
  if (!got.ok()) return fail(std::move(got).error());
  return fail(SchemaFault::schema(expected_got(word, *got)));
}

SchemaResult<int64_t> int64_of(PyObject* number) {
  const long long value = PyLong_AsLongLong(number);
  // -1 is both a legal value and the error mark of PyLong_AsLongLong, so the pending exception
  // decides. An int beyond 64 bits ends here as an OverflowError, not as a schema fault.
  if (value == -1 && PyErr_Occurred()) return python_fault();
  return static_cast<int64_t>(value);
}

// Reads through the ordinary attribute lookup, so a subclass's overriding property is honoured;
// that may run Python code.
SchemaResult<int64_t> int64_attribute(PyObject* object, PyObject* name) {
  QUORL_ASSIGN_OR_RETURN(PyRef value, checked_call(PyObject_GetAttr(object, name)));
  return int64_of(value.get());
}

// The three numbers that a timedelta keeps, with its sign carried by the days. Five hours before
// UTC is days -1 and seconds 68400, and whole_seconds gives -86400 + 68400 = -18000.
struct TimedeltaParts {
  int64_t days, seconds, microseconds;

  // As an offset is written: its microseconds are not kept. A subclass's
  // properties may hold anything: the arithmetic wraps rather than overflow.
  int64_t whole_seconds() const {
    // Signed overflow is undefined in C++, so the sum is made on unsigned numbers and cast back.
    return static_cast<int64_t>(static_cast<uint64_t>(days) * 86400 + static_cast<uint64_t>(seconds));
  }
};

// Splits a timedelta in one of two ways: an instance of exactly the timedelta class is read
// through bound class fields, and a subclass through its attributes, where its overrides count.
SchemaResult<TimedeltaParts> timedelta_parts(const CompiledSchema& schema,
                                             const InternedNames& names, PyObject* delta) {
  TimedeltaParts parts;
  if (Py_TYPE(delta) == reinterpret_cast<PyTypeObject*>(schema.timedelta.get())) {
    static ClassFields fields({"days", "seconds", "microseconds"});
    QUORL_TRY(fields.bind(Py_TYPE(delta)));
    QUORL_ASSIGN_OR_RETURN(parts.days, fields.int64_at(0, delta));
    QUORL_ASSIGN_OR_RETURN(parts.seconds, fields.int64_at(1, delta));
    QUORL_ASSIGN_OR_RETURN(parts.microseconds, fields.int64_at(2, delta));
    return parts;
  }
  QUORL_ASSIGN_OR_RETURN(parts.days, int64_attribute(delta, names.days));
  QUORL_ASSIGN_OR_RETURN(parts.seconds, int64_attribute(delta, names.seconds));
  QUORL_ASSIGN_OR_RETURN(parts.microseconds, int64_attribute(delta, names.microseconds));
  return parts;
}

// The exact total in microseconds, or a schema fault when it does not fit. One day, one second and
// 5 microseconds give 86400000000 + 1000000 + 5 = 86401000005. The largest timedelta has 999999999
// days, while 64 bits hold about 106751991, so ordinary Python values can reach the fault.
SchemaResult<int64_t> timedelta_micros(const CompiledSchema& schema, const InternedNames& names,
                                       PyObject* delta) {
  QUORL_ASSIGN_OR_RETURN(TimedeltaParts parts, timedelta_parts(schema, names, delta));
  int64_t days, seconds, total;
  // Each step is checked by itself, and the first overflow ends the chain. The seconds variable
  // also gathers the microseconds before the days are added.
  if (__builtin_mul_overflow(parts.days, int64_t{86400000000}, &days) ||
      __builtin_mul_overflow(parts.seconds, int64_t{1000000}, &seconds) ||
      __builtin_add_overflow(seconds, parts.microseconds, &seconds) ||
      __builtin_add_overflow(days, seconds, &total)) {
    QUORL_ASSIGN_OR_RETURN(std::string shown, str_of(delta));
    return schema_fault("timedelta does not fit in 64 bits of microseconds: {}", shown);
  }
  return total;
}

// The value's utcoffset in whole seconds, or the fault of a naive value.
SchemaResult<int64_t> utc_offset_checked(const CompiledSchema& schema, const InternedNames& names,
                                         const char* word, PyObject* value) {
  QUORL_ASSIGN_OR_RETURN(PyRef offset,
                         call_method(value, names.utcoffset));
  // None is how utcoffset reports that no offset is known, either for want of a tzinfo or because
  // the tzinfo cannot tell.
  if (offset.get() == Py_None) {
    QUORL_ASSIGN_OR_RETURN(std::string shown, str_of(value));
    return schema_fault("{} without time zone: {}", word, shown);
  }
  QUORL_ASSIGN_OR_RETURN(TimedeltaParts parts, timedelta_parts(schema, names, offset.get()));
  return parts.whole_seconds();
}

// The common shape of datetimes and times: an array of two integers, the microseconds and then the
// offset in whole seconds. Both the field-reading paths and the general ones end here, so that
// they agree on the bytes.
void write_micros_offset(MsgWriter& out, int64_t micros, int64_t offset) {
  out.write_array_header(2);
  out.write_i64(micros);
  out.write_i64(offset);
}

// The refusal of an int beyond -2**63 .. 2**64-1, which msgpack cannot
// hold. The value is shown whole unless its digits are too many to print.
SchemaStatus int_beyond_64_bits(PyObject* value) {
  // The size is asked before the digits, because Python refuses to turn a very long int into
  // decimal text and that error would replace the schema fault.
  QUORL_ASSIGN_OR_RETURN(PyRef bits,
                         checked_call(PyObject_CallMethod(value, "bit_length", nullptr)));
  const long count = PyLong_AsLong(bits.get());
  if (count == -1 && PyErr_Occurred()) return python_fault();
  // An int of 256 bits has at most 78 digits, which is still readable in a message.
  if (count > 256) return schema_fault("int does not fit in 64 bits: an int of {} bits", count);
  QUORL_ASSIGN_OR_RETURN(std::string shown, str_of(value));
  return schema_fault("int does not fit in 64 bits: {}", shown);
}

// The integer of an int as msgpack: unsigned from 0 to 2**64-1, signed
// below 0; beyond both, a Schema fault.
SchemaStatus write_integer(PyObject* value, MsgWriter& out) {
  // The signed conversion is tried first and reports which side was passed: -1 below, 1 above. So
  // 5 is written at once, 2**63 goes on to the unsigned conversion, and 2**64 fails there too and
  // becomes the schema fault.
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    if (number == -1 && PyErr_Occurred()) return python_fault();
    out.write_i64(number);
    return {};
  }
  // A number below -2**63 has no unsigned form to try.
  if (overflow < 0) return int_beyond_64_bits(value);
  const unsigned long long large = PyLong_AsUnsignedLongLong(value);
  if (large == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // An OverflowError here means 2**64 or more and is turned into a schema fault. It must be
    // cleared first, since the message is built by calls that should not run with an exception
    // pending. Another exception is passed on as it is.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return python_fault();
    PyErr_Clear();
    return int_beyond_64_bits(value);
  }
  out.write_uint(large);
  return {};
}

// Borrows the UTF-8 form that the str object itself keeps, so the view is valid for as long as the
// str lives. A str with a lone surrogate has no UTF-8 form and gives a Python fault.
SchemaResult<std::string_view> utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return python_fault();
  return std::string_view(data, static_cast<size_t>(size));
}

SchemaStatus write_text(PyObject* text, MsgWriter& out) {
  QUORL_ASSIGN_OR_RETURN(std::string_view utf8, utf8_view(text));
  out.write_str(utf8);
  return {};
}

// str(value) as a msgpack str.
SchemaStatus write_str_of(PyObject* value, MsgWriter& out) {
  // The new str must stay held until its bytes are written, since write_text works on a view into
  // it.
  QUORL_ASSIGN_OR_RETURN(PyRef text, checked_call(PyObject_Str(value)));
  return write_text(text.get(), out);
}

SchemaStatus write_bytes(PyObject* bytes, MsgWriter& out) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Passing a place for the size lets the bytes hold zeros; without it Python would refuse them.
  if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return python_fault();
  out.write_bin(ByteView(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)));
  return {};
}

// The 16 bytes of a UUID of exactly the UUID class from its int,
// big-endian, as its `bytes` gives them; false, with nothing written, when the int is not exactly an int
// (whose `to_bytes` `bytes` would call) or out of range, so that `bytes`
// must raise.
SchemaResult<bool> write_uuid_int(const InternedNames& names, PyObject* value, MsgWriter& out) {
  // The 128 bits are written as two halves. For the int 2**64 + 5 the high half is 1 and the low
  // half is 5, each stored as eight big-endian bytes.
  static ClassFields fields({"int"});
  QUORL_TRY(fields.bind(Py_TYPE(value)));
  QUORL_ASSIGN_OR_RETURN(PyRef number, fields.at(0, value));
  if (!PyLong_CheckExact(number.get())) return false;
  // Shifting also does the range check: a negative int stays negative and one of 2**128 or more
  // leaves at least 2**64, and the unsigned conversion below refuses both with an OverflowError.
  QUORL_ASSIGN_OR_RETURN(PyRef high, checked_call(PyNumber_Rshift(number.get(), names.sixty_four)));
  const unsigned long long top = PyLong_AsUnsignedLongLong(high.get());
  if (top == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return python_fault();
    PyErr_Clear();
    return false;
  }
  uint8_t bytes[16];
  store_be<uint64_t>(bytes, top);
  // The mask takes the low 64 bits without a range check, which is enough once the high half has
  // passed its own.
  store_be<uint64_t>(bytes + 8, PyLong_AsUnsignedLongLongMask(number.get()));
  out.write_bin(ByteView(bytes, 16));
  return true;
}

// A bool is an int by inheritance, so the exact type is compared: otherwise True would match the
// literal 1.
bool is_exact_int(PyObject* value) { return Py_IS_TYPE(value, &PyLong_Type); }
bool is_exact_bool(PyObject* value) { return Py_IS_TYPE(value, &PyBool_Type); }

// Takes the first literal equal to the value in both type and content, so that True and 1 stay
// apart. The type test is exact: an instance of a subclass of int or str matches no literal here.
SchemaStatus dump_literal(const LiteralNode& literal, PyObject* value, MsgWriter& out) {
  for (const LiteralValue& candidate : literal.values) {
    if (const bool* flag = std::get_if<bool>(&candidate)) {
      if (is_exact_bool(value) && (value == Py_True) == *flag) {
        out.write_bool(*flag);
        return {};
      }
    } else if (const int64_t* number = std::get_if<int64_t>(&candidate)) {
      if (!is_exact_int(value)) continue;
      int overflow = 0;
      const long long given = PyLong_AsLongLongAndOverflow(value, &overflow);
      // An int that overflows 64 bits raises nothing and equals no candidate, so the search simply
      // goes on.
      if (overflow == 0 && given == -1 && PyErr_Occurred()) return python_fault();
      if (overflow == 0 && given == *number) {
        out.write_i64(*number);
        return {};
      }
    } else if (Py_IS_TYPE(value, &PyUnicode_Type)) {
      const std::string& text = std::get<std::string>(candidate);
      QUORL_ASSIGN_OR_RETURN(std::string_view given, utf8_view(value));
      if (given == text) {
        out.write_str(text);
        return {};
      }
    }
  }
  QUORL_ASSIGN_OR_RETURN(std::string literals, literals_text(literal));
  QUORL_ASSIGN_OR_RETURN(std::string shown, repr_of(value));
  return schema_fault("expected one of {}, got {}", literals, shown);
}

// A datetime is a date by inheritance, and writing it as a date would drop its time of day, so it
// is turned down here. The exact class is tested first, which spares the usual value both instance
// checks.
SchemaResult<bool> is_plain_date(const CompiledSchema& schema, PyObject* value) {
  if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(schema.date.get())) return true;
  QUORL_ASSIGN_OR_RETURN(bool is_date, is_instance(value, schema.date.get()));
  if (!is_date) return false;
  QUORL_ASSIGN_OR_RETURN(bool is_datetime, is_instance(value, schema.datetime.get()));
  return !is_datetime;
}

// Walks one value along the rows of the schema. It holds just two references, so making another
// over the same context, as dump_fields does, costs little and continues the same walk; the
// context must outlive it.
class Writer {
 public:
  explicit Writer(WriteContext& context) : context_(context), schema_(context.schema) {}

  SchemaStatus dump(NodeIndex row, PyObject* value, MsgWriter& out);
  SchemaResult<bool> takes(NodeIndex row, PyObject* value);

 private:
  // The alternative of a union that writes a value; `tag` is the name of
  // a dataclass alternative, picked by the name of the value's class.
  struct UnionChoice {
    // The row to write the value under.
    NodeIndex row;
    // Null when the alternative is written by its own row alone. Otherwise it points into the
    // union's node, so it is valid while the schema lives.
    const std::string* tag = nullptr;
  };

  // Each kept out of line, so that the frame of `dump` stays small.
  [[gnu::noinline]] SchemaStatus refuse_any(PyObject* value);
  [[gnu::noinline]] SchemaStatus dump_scalar(MsgClass cls, PyObject* value, MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_datetime(PyObject* value, MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_date(PyObject* value, MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_time(PyObject* value, MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_timedelta(PyObject* value, MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_decimal(PyObject* value, MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_uuid(PyObject* value, MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_path(const PathNode& node, PyObject* value, MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_enum(const EnumNode& node, PyObject* value, MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_opaque(const OpaqueNode& node, PyObject* value,
                                             MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_ref(PyObject* value, MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_sequence(const SequenceNode& node, PyObject* value,
                                               MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_tuple(const TupleNode& node, PyObject* value,
                                            MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_mapping(const MappingNode& node, PyObject* value,
                                              MsgWriter& out);
  SchemaStatus dump_dict(const MappingNode& node, PyObject* dict, MsgWriter& out);
  [[gnu::noinline]] SchemaStatus dump_union(const UnionNode& node, PyObject* value,
                                            MsgWriter& out);
  SchemaResult<std::optional<UnionChoice>> choose(const UnionNode& node, PyObject* value);
  [[gnu::noinline]] SchemaStatus dump_items(PyObject* iterable, NodeIndex element, bool canonical,
                                            MsgWriter& out);
  SchemaResult<bool> value_matches(NodeIndex row, PyObject* value);
  const TupleNode* scalar_record(NodeIndex row) const;
  SchemaStatus dump_records(const TupleNode& record, PyObject* tuple, MsgWriter& out);

  // Held by reference because nested writers must see the same marks, above all whether a
  // dataclass has already been written.
  WriteContext& context_;
  const CompiledSchema& schema_;
};

[[gnu::noinline]] SchemaStatus dump_fields(WriteContext& context, NodeIndex row,
                                           const DataclassNode& node, PyObject* value,
                                           MsgWriter& out);

// `dump` only dispatches: it is the frame every level of a nested value
// repeats, so what each kind needs lives in a function of its own.
SchemaStatus Writer::dump(NodeIndex row, PyObject* value, MsgWriter& out) {
  // The count belongs to the thread and not to the Writer, so a write started from inside an
  // Opaque encode goes on counting from the level of the write around it.
  DepthGuard guard(write_depth);
  if (guard.beyond(kMaxValueDepth)) return too_deep();
  const SchemaNode& node = schema_.ir.nodes[row];
  switch (kind_of(node)) {
    case SchemaKind::Never:
      return refuse_any(value);
    case SchemaKind::Scalar:
      return dump_scalar(std::get_if<ScalarNode>(&node)->cls, value, out);
    case SchemaKind::Literal:
      return dump_literal(*std::get_if<LiteralNode>(&node), value, out);
    case SchemaKind::DateTime:
      return dump_datetime(value, out);
    case SchemaKind::Date:
      return dump_date(value, out);
    case SchemaKind::Time:
      return dump_time(value, out);
    case SchemaKind::TimeDelta:
      return dump_timedelta(value, out);
    case SchemaKind::Decimal:
      return dump_decimal(value, out);
    case SchemaKind::Uuid:
      return dump_uuid(value, out);
    case SchemaKind::Path:
      return dump_path(*std::get_if<PathNode>(&node), value, out);
    case SchemaKind::Enum:
      return dump_enum(*std::get_if<EnumNode>(&node), value, out);
    case SchemaKind::Opaque:
      return dump_opaque(*std::get_if<OpaqueNode>(&node), value, out);
    case SchemaKind::Sequence:
      return dump_sequence(*std::get_if<SequenceNode>(&node), value, out);
    case SchemaKind::Tuple:
      return dump_tuple(*std::get_if<TupleNode>(&node), value, out);
    case SchemaKind::Mapping:
      return dump_mapping(*std::get_if<MappingNode>(&node), value, out);
    case SchemaKind::Dataclass:
      return dump_fields(context_, row, *std::get_if<DataclassNode>(&node), value, out);
    case SchemaKind::TaggedDataclass:
      // The tag comes from the layout as ready msgpack bytes and goes out raw. The header promises
      // two items: this tag and the map of fields that dump_fields writes next.
      out.write_array_header(2);
      out.write_raw(as_bytes(schema_.layout(row).tag));
      return dump_fields(context_, row, *std::get_if<TaggedDataclassNode>(&node), value, out);
    case SchemaKind::Union:
      return dump_union(*std::get_if<UnionNode>(&node), value, out);
    case SchemaKind::Ref:
      return dump_ref(value, out);
    case SchemaKind::Alias:
      // An alias goes back through dump and so costs a level of depth, which ends even a chain of
      // aliases that leads back to itself.
      return dump(std::get_if<AliasNode>(&node)->target, value, out);
  }
  return {};
}

SchemaStatus Writer::refuse_any(PyObject* value) {
  QUORL_ASSIGN_OR_RETURN(std::string got, qualname_of(value));
  return schema_fault("no value is expected, got {}", got);
}

// A date becomes one integer, its count of days from the epoch: 1970-01-02 is 1 and 1969-12-31 is
// -1.
SchemaStatus Writer::dump_date(PyObject* value, MsgWriter& out) {
  QUORL_ASSIGN_OR_RETURN(bool is_date, is_plain_date(schema_, value));
  if (!is_date) return expected("date", value);
  if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(schema_.date.get())) {
    // Its toordinal counts the days of its fields.
    static ClassFields fields({"year", "month", "day"});
    QUORL_TRY(fields.bind(Py_TYPE(value)));
    QUORL_ASSIGN_OR_RETURN(int64_t year, fields.int64_at(0, value));
    QUORL_ASSIGN_OR_RETURN(int64_t month, fields.int64_at(1, value));
    QUORL_ASSIGN_OR_RETURN(int64_t day, fields.int64_at(2, value));
    out.write_i64(days_from_civil(year, month, day));
    return {};
  }
  // A subclass may define its own toordinal, so it is called instead of reading the fields. Python
  // counts ordinals from 1 January of year 1, and the subtraction below moves that to the origin
  // the other path uses.
  QUORL_ASSIGN_OR_RETURN(const InternedNames* names, interned_names());
  QUORL_ASSIGN_OR_RETURN(PyRef ordinal, call_method(value, names->toordinal));
  QUORL_ASSIGN_OR_RETURN(int64_t days, int64_of(ordinal.get()));
  out.write_i64(days - kEpochOrdinal);
  return {};
}

// Unlike an offset, a duration keeps its microseconds; one too long for 64 bits of them is refused
// by timedelta_micros.
SchemaStatus Writer::dump_timedelta(PyObject* value, MsgWriter& out) {
  QUORL_ASSIGN_OR_RETURN(bool is_delta, is_instance(value, schema_.timedelta.get()));
  if (!is_delta) return expected("timedelta", value);
  QUORL_ASSIGN_OR_RETURN(const InternedNames* names, interned_names());
  QUORL_ASSIGN_OR_RETURN(int64_t micros, timedelta_micros(schema_, *names, value));
  out.write_i64(micros);
  return {};
}

// Written as text and not as a float, which keeps the digits exactly: Decimal("1.10") goes out as
// 1.10, with its last zero.
SchemaStatus Writer::dump_decimal(PyObject* value, MsgWriter& out) {
  QUORL_ASSIGN_OR_RETURN(bool is_decimal, is_instance(value, schema_.decimal.get()));
  if (!is_decimal) return expected("Decimal", value);
  return write_str_of(value, out);
}

SchemaStatus Writer::dump_uuid(PyObject* value, MsgWriter& out) {
  QUORL_ASSIGN_OR_RETURN(bool is_uuid, is_instance(value, schema_.uuid.get()));
  if (!is_uuid) return expected("UUID", value);
  QUORL_ASSIGN_OR_RETURN(const InternedNames* names, interned_names());
  // The shortcut holds for the class itself; a subclass may have its own bytes property. When the
  // shortcut writes nothing, the attribute below is read and gives the bytes or raises.
  if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(schema_.uuid.get())) {
    QUORL_ASSIGN_OR_RETURN(bool written, write_uuid_int(*names, value, out));
    if (written) return {};
  }
  QUORL_ASSIGN_OR_RETURN(PyRef bytes, checked_call(PyObject_GetAttr(value, names->bytes)));
  // An attribute can return anything, so its type is checked before it is read as bytes. The
  // mistake lies in the class and not in the schema, so it is raised as a TypeError.
  if (!PyBytes_Check(bytes.get())) {
    PyErr_Format(PyExc_TypeError, "UUID.bytes must be bytes, not %s",
                 type_name(bytes.get()).c_str());
    return python_fault();
  }
  return write_bytes(bytes.get(), out);
}

// The text is str(value). The fault for a value of another type names the class that the schema
// holds.
SchemaStatus Writer::dump_path(const PathNode& node, PyObject* value, MsgWriter& out) {
  PyObject* cls = schema_.class_at(node.class_index);
  QUORL_ASSIGN_OR_RETURN(bool is_path, is_instance(value, cls));
  if (!is_path) {
    QUORL_ASSIGN_OR_RETURN(std::string word, class_qualname(cls));
    return expected(word, value);
  }
  return write_str_of(value, out);
}

// A member is written by its name, so its value needs no msgpack form and may change without
// changing the bytes.
SchemaStatus Writer::dump_enum(const EnumNode& node, PyObject* value, MsgWriter& out) {
  QUORL_ASSIGN_OR_RETURN(bool is_member, is_instance(value, schema_.class_at(node.class_index)));
  if (!is_member) return expected(node.name, value);
  QUORL_ASSIGN_OR_RETURN(const InternedNames* names, interned_names());
  QUORL_ASSIGN_OR_RETURN(PyRef name, checked_call(PyObject_GetAttr(value, names->name)));
  // The view points into the name object, which the reference above keeps alive until the text is
  // written.
  QUORL_ASSIGN_OR_RETURN(std::string_view text, utf8_of("_name_", name.get()));
  out.write_str(text);
  return {};
}

// The encode hook is Python code and may start a write of its own. What it returns goes out as one
// bin, so the bytes inside are not read as part of the surrounding msgpack.
SchemaStatus Writer::dump_opaque(const OpaqueNode& node, PyObject* value, MsgWriter& out) {
  QUORL_ASSIGN_OR_RETURN(PyRef encoded, call_one(schema_.hooks[node.hook_index].encode.get(), value));
  if (!PyBytes_Check(encoded.get())) {
    QUORL_ASSIGN_OR_RETURN(std::string got, qualname_of(encoded.get()));
    return schema_fault("the encode of {} returned {}, not bytes", node.name, got);
  }
  return write_bytes(encoded.get(), out);
}

// A ref without a target is written as nil; dump_union refuses that when no alternative could read
// the nil back.
SchemaStatus Writer::dump_ref(PyObject* value, MsgWriter& out) {
  if (!ref_type.contains(value)) {
    QUORL_ASSIGN_OR_RETURN(std::string got, qualname_of(value));
    return schema_fault("{} is not a ref created by a system", got);
  }
  const RefRecord& ref = ref_record(value);
  if (ref.target) {
    write_ref(out, *ref.target);
  } else {
    out.write_nil();
  }
  return {};
}

// The full rules for a scalar, with subclasses and error messages. Containers and dataclasses try
// write_plain_scalar first and come here, through dump, with what it did not write.
SchemaStatus Writer::dump_scalar(MsgClass cls, PyObject* value, MsgWriter& out) {
  switch (cls) {
    case MsgClass::Nil:
      if (value != Py_None) return expected("none", value);
      out.write_nil();
      return {};
    case MsgClass::Bool:
      if (!is_exact_bool(value)) return expected("bool", value);
      out.write_bool(value == Py_True);
      return {};
    case MsgClass::Int:
      // This test must come before PyLong_Check, which a bool passes too. A bool under an int row
      // stays a msgpack bool and is not turned into 0 or 1.
      if (is_exact_bool(value)) {
        out.write_bool(value == Py_True);
        return {};
      }
      if (!PyLong_Check(value)) return expected("int", value);
      return write_integer(value, out);
    case MsgClass::Float: {
      // An int is taken for a float and written as a double, so 3 goes out as 3.0, and an int past
      // 2**53 may be rounded.
      if (!PyFloat_Check(value) && !PyLong_Check(value)) return expected("float", value);
      const double number = PyFloat_AsDouble(value);
      // -1.0 may be the real value, hence the second test. An int too large for a double, such as
      // 10**400, raises in Python; that is cleared and told as a schema fault.
      if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return expected("float", value);
      }
      out.write_f64(number);
      return {};
    }
    case MsgClass::Str:
      if (!PyUnicode_Check(value)) return expected("str", value);
      return write_text(value, out);
    case MsgClass::Bin:
      if (!PyBytes_Check(value)) return expected("bytes", value);
      return write_bytes(value, out);
    default:
      return expected("none", value);
  }
}

// The offset of a fixed-offset zone (a `timezone`), in microseconds and in
// whole seconds. Zones are immutable, so the last one asked answers again
// without a call.
struct ZoneOffset {
  int64_t micros;
  int64_t seconds;
};

SchemaResult<ZoneOffset> fixed_offset(const CompiledSchema& schema, const InternedNames& names,
                                      PyObject* zone) {
  // The memory of one zone, shared by all writes of the process under the interpreter lock. It is
  // compared by identity, so an equal but separate zone object is asked anew.
  static PyObject* last_zone = nullptr;
  static ZoneOffset last_offset{};
  if (zone == last_zone) return last_offset;
  // utcoffset wants a datetime argument, and a timezone accepts None because its offset does not
  // depend on the date.
  PyObject* args[2] = {zone, Py_None};
  QUORL_ASSIGN_OR_RETURN(PyRef delta, checked_call(PyObject_VectorcallMethod(
                                          names.utcoffset, args, 2, nullptr)));
  QUORL_ASSIGN_OR_RETURN(TimedeltaParts parts, timedelta_parts(schema, names, delta.get()));
  const int64_t seconds = parts.whole_seconds();
  // The microseconds keep the whole offset, to move a wall time to UTC exactly; the seconds are
  // the part that is written.
  const ZoneOffset offset{
      static_cast<int64_t>(static_cast<uint64_t>(seconds) * 1000000 +
                           static_cast<uint64_t>(parts.microseconds)),
      seconds};
  // The memory is changed after the new offset is fully known, so a failed call leaves the former
  // pair in place.
  Py_XDECREF(last_zone);
  // The reference taken here is needed for the comparison by identity: were the zone freed,
  // another object could get its address and be given the wrong offset.
  last_zone = Py_NewRef(zone);
  last_offset = offset;
  return offset;
}

// A time subclass's properties may hold anything: the arithmetic wraps
// rather than overflow.
int64_t micros_of_day(const WallTime& time) {
  const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
  // Hours, minutes and seconds are folded into seconds, then scaled: 01:02:03.000004 gives ((1 *
  // 60 + 2) * 60 + 3) * 1000000 + 4 = 3723000004.
  return static_cast<int64_t>(((u(time.hour) * 60 + u(time.minute)) * 60 + u(time.second)) * 1000000 +
                              u(time.microsecond));
}

// The offset of `tzinfo` when it is exactly a `timezone`, else nothing.
SchemaResult<std::optional<ZoneOffset>> offset_if_fixed(const CompiledSchema& schema,
                                                        const InternedNames& names,
                                                        PyObject* tzinfo) {
  // The exact type matters, since a subclass may override utcoffset and other zones change their
  // offset with the date. A naive value, whose tzinfo is None, also leaves here and gets its fault
  // on the general path.
  if (Py_TYPE(tzinfo) != reinterpret_cast<PyTypeObject*>(schema.timezone.get())) {
    return std::optional<ZoneOffset>();
  }
  QUORL_ASSIGN_OR_RETURN(ZoneOffset offset, fixed_offset(schema, names, tzinfo));
  return std::optional<ZoneOffset>(offset);
}

// A datetime of exactly the datetime class in a `timezone`, written from its
// fields: the same instant and offset as the subtraction from the epoch
// gives, without the interpreter's arithmetic. False when the value is of
// another kind, with nothing written.
SchemaResult<bool> write_fixed_offset_datetime(const CompiledSchema& schema,
                                               const InternedNames& names, PyObject* value,
                                               MsgWriter& out) {
  if (Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(schema.datetime.get())) return false;
  static ClassFields fields(
      {"tzinfo", "year", "month", "day", "hour", "minute", "second", "microsecond"});
  QUORL_TRY(fields.bind(Py_TYPE(value)));
  QUORL_ASSIGN_OR_RETURN(PyRef tzinfo, fields.at(0, value));
  QUORL_ASSIGN_OR_RETURN(std::optional<ZoneOffset> offset,
                         offset_if_fixed(schema, names, tzinfo.get()));
  if (!offset) return false;
  int64_t parts[7];
  // Field 0 is the tzinfo, so the seven numbers start at field 1, in the order of the names above.
  for (size_t i = 0; i < 7; ++i) {
    QUORL_ASSIGN_OR_RETURN(parts[i], fields.int64_at(i + 1, value));
  }
  // The fields give the local wall time, and taking the offset off it gives UTC. For 1970-01-01
  // 02:00 at +02:00 the wall is 7200000000 and so is the offset, so 0 and 7200 are written. Years
  // 1 to 9999 stay far inside 64 bits.
  const int64_t wall = days_from_civil(parts[0], parts[1], parts[2]) * 86400000000 +
                       micros_of_day({parts[3], parts[4], parts[5], parts[6]});
  write_micros_offset(out, wall - offset->micros, offset->seconds);
  return true;
}

// The same for a time of exactly the time class in a `timezone`.
SchemaResult<bool> write_fixed_offset_time(const CompiledSchema& schema,
                                           const InternedNames& names, PyObject* value,
                                           MsgWriter& out) {
  if (Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(schema.time.get())) return false;
  static ClassFields fields({"tzinfo", "hour", "minute", "second", "microsecond"});
  QUORL_TRY(fields.bind(Py_TYPE(value)));
  QUORL_ASSIGN_OR_RETURN(PyRef tzinfo, fields.at(0, value));
  QUORL_ASSIGN_OR_RETURN(std::optional<ZoneOffset> offset,
                         offset_if_fixed(schema, names, tzinfo.get()));
  if (!offset) return false;
  int64_t parts[4];
  for (size_t i = 0; i < 4; ++i) {
    QUORL_ASSIGN_OR_RETURN(parts[i], fields.int64_at(i + 1, value));
  }
  // A time has no date, so it is not moved to UTC: 09:30 at +02:00 is written as 34200000000 and
  // 7200.
  write_micros_offset(out, micros_of_day({parts[0], parts[1], parts[2], parts[3]}), offset->seconds);
  return true;
}

// Tries the reading of fields first and falls back on Python's own arithmetic for subclasses and
// for zones whose offset varies.
SchemaStatus Writer::dump_datetime(PyObject* value, MsgWriter& out) {
  QUORL_ASSIGN_OR_RETURN(bool is_datetime, is_instance(value, schema_.datetime.get()));
  if (!is_datetime) return expected("datetime", value);
  QUORL_ASSIGN_OR_RETURN(const InternedNames* names, interned_names());
  QUORL_ASSIGN_OR_RETURN(bool written, write_fixed_offset_datetime(schema_, *names, value, out));
  if (written) return {};
  // The offset is asked before the subtraction, so that a naive datetime gets the fault about its
  // time zone and not the TypeError that Python raises for mixing naive and aware datetimes.
  QUORL_ASSIGN_OR_RETURN(int64_t offset, utc_offset_checked(schema_, *names, "datetime", value));
  QUORL_ASSIGN_OR_RETURN(PyRef since_epoch,
                         checked_call(PyNumber_Subtract(value, schema_.epoch.get())));
  QUORL_ASSIGN_OR_RETURN(int64_t micros, timedelta_micros(schema_, *names, since_epoch.get()));
  write_micros_offset(out, micros, offset);
  return {};
}

// Follows the same two paths as dump_datetime, but keeps the wall time. A zone whose offset
// depends on the date gives None for a bare time, which is then refused as having no time zone.
SchemaStatus Writer::dump_time(PyObject* value, MsgWriter& out) {
  QUORL_ASSIGN_OR_RETURN(bool is_time, is_instance(value, schema_.time.get()));
  if (!is_time) return expected("time", value);
  QUORL_ASSIGN_OR_RETURN(const InternedNames* names, interned_names());
  QUORL_ASSIGN_OR_RETURN(bool written, write_fixed_offset_time(schema_, *names, value, out));
  if (written) return {};
  QUORL_ASSIGN_OR_RETURN(int64_t offset, utc_offset_checked(schema_, *names, "time", value));
  QUORL_ASSIGN_OR_RETURN(int64_t hour, int64_attribute(value, names->hour));
  QUORL_ASSIGN_OR_RETURN(int64_t minute, int64_attribute(value, names->minute));
  QUORL_ASSIGN_OR_RETURN(int64_t second, int64_attribute(value, names->second));
  QUORL_ASSIGN_OR_RETURN(int64_t microsecond, int64_attribute(value, names->microsecond));
  write_micros_offset(out, micros_of_day({hour, minute, second, microsecond}), offset);
  return {};
}

// The items of an array whose header can be written only once they are all
// written. They are gathered in one buffer, each remembered by the span it
// fills, so that the canonical order costs one sort of the spans by their
// bytes and no allocation per item.
class GatheredItems {
 public:
  // `expected`: how many items are likely, to size the spans once. `shared`:
  // how many leading bytes every item has in common (0x92 opens every pair
  // of a mapping), which the order need not compare.
  GatheredItems(bool canonical, size_t expected, size_t shared = 0)
      : canonical_(canonical), shared_(shared) {
    // Without the canonical order no spans are kept, so none are reserved.
    if (canonical_) spans_.reserve(expected);
  }

  // Where the next item is written; end it with `finish`.
  MsgWriter& next() {
    // Each item is appended to the same buffer, so next and finish must come in pairs and one item
    // must end before another starts. If writing an item fails, the whole object is to be dropped,
    // since the buffer then holds an unfinished item.
    start_ = buffer_.size();
    return buffer_;
  }
  void finish() {
    // The head is left at 0 here and filled in when the spans are sorted.
    if (canonical_) spans_.push_back({0, start_, buffer_.size() - start_});
    ++count_;
  }

  // Called once, after the last finish: the count is known just then, and the header must precede
  // the items. Without the canonical order the buffer already has them in sequence and is copied
  // whole.
  void write_to(MsgWriter& out) {
    out.write_array_header(count_);
    const ByteView bytes = buffer_.view();
    if (!canonical_) {
      out.write_raw(bytes);
      return;
    }
    sort(bytes.data());
    for (const Span& span : spans_) out.write_raw(bytes.subspan(span.start, span.size));
  }

 private:
  // One finished item, kept as a position and not as a pointer, because the buffer may move as it
  // grows.
  struct Span {
    uint64_t head;  // the first bytes past the shared ones, big-endian, zero-padded
    size_t start, size;
  };

  // By the bytes, unsigned, from the first, a prefix first. Most items differ
  // within their first eight bytes past the shared ones, which compare as
  // one number: zero padding orders a shorter item first, as its being a
  // prefix does, and heads that are equal leave the order to the bytes.
  void sort(const uint8_t* data) {
    for (Span& span : spans_) {
      uint8_t head[8] = {};
      // The test keeps the subtraction below from wrapping when an item has no bytes past the
      // shared ones; its head then stays 0.
      if (span.size > shared_) {
        std::memcpy(head, data + span.start + shared_, std::min<size_t>(8, span.size - shared_));
      }
      span.head = load_be<uint64_t>(head);
    }
    std::sort(spans_.begin(), spans_.end(), [data](const Span& a, const Span& b) {
      if (a.head != b.head) return a.head < b.head;
      // Equal heads do not mean equal items: the bytes 01 and 01 00 both pad to the same head.
      // Comparing the common length finds no difference, so the shorter comes first. Two identical
      // items compare as not less either way, as std::sort requires.
      const int order = std::memcmp(data + a.start, data + b.start, std::min(a.size, b.size));
      return order != 0 ? order < 0 : a.size < b.size;
    });
  }

  const bool canonical_;
  const size_t shared_;
  MsgWriter buffer_;
  std::vector<Span> spans_;
  size_t start_ = 0;
  // Counted apart from the spans, which stay empty when the order is not canonical.
  uint32_t count_ = 0;
};

// The class of a scalar row, whose plain values are written in place.
std::optional<MsgClass> scalar_class(const CompiledSchema& schema, NodeIndex row) {
  // Looks at the row itself and does not follow an alias; such a row gives nothing here and is
  // written through dump, with the same result.
  if (const auto* scalar = std::get_if<ScalarNode>(&schema.ir.nodes[row])) return scalar->cls;
  return std::nullopt;
}

// The row when it is a tuple of scalars, such as a pair of a key and a
// count: its items write without the dispatch of `dump`, and it holds
// nothing that could nest deeper.
const TupleNode* Writer::scalar_record(NodeIndex row) const {
  const auto* tuple = std::get_if<TupleNode>(&schema_.ir.nodes[row]);
  if (tuple == nullptr) return nullptr;
  // A tuple row without elements passes too, and each of its items is then an empty array.
  for (NodeIndex element : tuple->elements) {
    if (!scalar_class(schema_, element)) return nullptr;
  }
  return tuple;
}

// The items of an exact tuple under a row that `scalar_record` gave: an
// exact tuple of the record's length takes its scalars' classes, found
// once, in place; any other item goes the general way.
SchemaStatus Writer::dump_records(const TupleNode& record, PyObject* tuple, MsgWriter& out) {
  const size_t length = record.elements.size();
  std::vector<MsgClass> classes;
  classes.reserve(length);
  // The classes are read without a test, which relies on scalar_record having found each element
  // to be a scalar row. The caller has already written the header of the outer array.
  for (NodeIndex element : record.elements) classes.push_back(*scalar_class(schema_, element));
  const Py_ssize_t size = PyTuple_Size(tuple);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyTuple_GetItem(tuple, i);
    // dump_tuple writes an item that is a tuple subclass and gives the fault for one of another
    // type or length, so neither needs handling here.
    if (!Py_IS_TYPE(item, &PyTuple_Type) ||
        PyTuple_Size(item) != static_cast<Py_ssize_t>(length)) {
      QUORL_TRY(dump_tuple(record, item, out));
      continue;
    }
    out.write_array_header(static_cast<uint32_t>(length));
    for (size_t j = 0; j < length; ++j) {
      PyObject* field = PyTuple_GetItem(item, static_cast<Py_ssize_t>(j));
      // A field that is not plain does not send the whole item back: the array header is out
      // already, so just that field goes through dump.
      if (!write_plain_scalar(classes[j], field, out)) {
        QUORL_TRY(dump(record.elements[j], field, out));
      }
    }
  }
  return {};
}

// The items of `iterable` under `element`, as many as the iterator gives:
// a subclass whose length disagrees with its iterator still writes a whole
// value.
SchemaStatus Writer::dump_items(PyObject* iterable, NodeIndex element, bool canonical,
                                MsgWriter& out) {
  QUORL_ASSIGN_OR_RETURN(PyRef iterator, checked_call(PyObject_GetIter(iterable)));
  // A subclass's length would be a call of its own: only a plain set tells.
  const Py_ssize_t size_hint = PyFrozenSet_CheckExact(iterable) ? PySet_Size(iterable) : 0;
  const std::optional<MsgClass> scalar = scalar_class(schema_, element);
  GatheredItems items(canonical, static_cast<size_t>(size_hint));
  // PyIter_Next returns null both at the end and on an error, so the loop ends either way and the
  // exception is looked for afterwards.
  while (PyObject* next = PyIter_Next(iterator.get())) {
    PyRef item = PyRef::steal(next);
    MsgWriter& written = items.next();
    if (!(scalar && write_plain_scalar(*scalar, item.get(), written))) {
      // A fault leaves before write_to, so none of this array, not even its header, has reached
      // the caller's output.
      QUORL_TRY(dump(element, item.get(), written));
    }
    items.finish();
  }
  if (PyErr_Occurred()) return python_fault();
  items.write_to(out);
  return {};
}

SchemaStatus Writer::dump_sequence(const SequenceNode& node, PyObject* value, MsgWriter& out) {
  if (node.collection == SequenceNode::Collection::Tuple) {
    if (!PyTuple_Check(value)) return expected("tuple", value);
    // A tuple subclass may define its own iterator, so its items are gathered from that and
    // counted as they come; the order stays that of the iterator.
    if (!Py_IS_TYPE(value, &PyTuple_Type)) return dump_items(value, node.element, false, out);
    const Py_ssize_t size = PyTuple_Size(value);
    // The length of an exact tuple cannot change, so the header can go out first and the items
    // need no buffer.
    out.write_array_header(static_cast<uint32_t>(size));
    // A tuple holds its items, so they stay valid while they are written.
    const std::optional<MsgClass> scalar = scalar_class(schema_, node.element);
    if (const TupleNode* record = scalar_record(node.element)) {
      return dump_records(*record, value, out);
    }
    Py_ssize_t i = 0;
    while (true) {
      // Writes a run of plain items from i on and returns the index where it stopped. If item 2 of
      // 5 is not plain, the run ends at 2, dump writes that one, and the next run starts at 3.
      // When the row is not a scalar, each item goes through dump.
      if (scalar) i = write_plain_items(*scalar, value, i, out);
      if (i == size) return {};
      QUORL_TRY(dump(node.element, PyTuple_GetItem(value, i), out));
      ++i;
    }
  }
  if (!PyFrozenSet_Check(value)) return expected("frozenset", value);
  // A frozenset has no order of its own. With the canonical flag the items are sorted by their
  // bytes, so that equal sets whose items write alike give the same bytes; without it they go out
  // as iterated.
  return dump_items(value, node.element, node.canonical != 0, out);
}

SchemaStatus Writer::dump_tuple(const TupleNode& node, PyObject* value, MsgWriter& out) {
  // Length and items are read from the tuple's own storage, even for a subclass, so the header and
  // the number of items written cannot disagree.
  if (!PyTuple_Check(value) ||
      PyTuple_Size(value) != static_cast<Py_ssize_t>(node.elements.size())) {
    return expected(fmt::format("tuple of {}", node.elements.size()), value);
  }
  out.write_array_header(static_cast<uint32_t>(node.elements.size()));
  for (size_t i = 0; i < node.elements.size(); ++i) {
    PyObject* item = PyTuple_GetItem(value, static_cast<Py_ssize_t>(i));
    const std::optional<MsgClass> scalar = scalar_class(schema_, node.elements[i]);
    if (scalar && write_plain_scalar(*scalar, item, out)) continue;
    QUORL_TRY(dump(node.elements[i], item, out));
  }
  return {};
}

// An exact dict, walked in place in the order its `items` gives, without a
// tuple made per pair. A key or value that is a plain scalar runs no Python
// code and is written borrowed; when one is not, the pair is held while it
// is written, and the dict must keep its size meanwhile, as its iterator
// would require.
SchemaStatus Writer::dump_dict(const MappingNode& node, PyObject* dict, MsgWriter& out) {
  const Py_ssize_t size = PyDict_Size(dict);
  const std::optional<MsgClass> key_scalar = scalar_class(schema_, node.key);
  const std::optional<MsgClass> value_scalar = scalar_class(schema_, node.value);
  GatheredItems pairs(node.canonical != 0, static_cast<size_t>(size), 1);
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    // A mapping becomes an array of pairs and not a msgpack map, which lets the pairs be sorted
    // like the items of a set.
    MsgWriter& pair = pairs.next();
    pair.write_raw(uint8_t{0x92});
    // Remembered because a plain key is already in the buffer when its value turns out not to be
    // plain; the key must not be written again.
    const bool plain_key = key_scalar && write_plain_scalar(*key_scalar, key, pair);
    if (!(plain_key && value_scalar && write_plain_scalar(*value_scalar, value, pair))) {
      // Both objects are borrowed from the dict, and Python code run by the dumps below could
      // remove them from it and free them.
      PyRef held_key = PyRef::borrow(key);
      PyRef held_value = PyRef::borrow(value);
      if (!plain_key) QUORL_TRY(dump(node.key, key, pair));
      QUORL_TRY(dump(node.value, value, pair));
      // Checked before PyDict_Next runs again, since its position means nothing once the dict has
      // grown or shrunk. Replacing the value of a key that is present keeps the size and is let
      // through.
      if (PyDict_Size(dict) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return python_fault();
      }
    }
    pairs.finish();
  }
  pairs.write_to(out);
  return {};
}

SchemaStatus Writer::dump_mapping(const MappingNode& node, PyObject* value, MsgWriter& out) {
  // A dict subclass goes on to the general path, where its own items method is called.
  if (PyDict_CheckExact(value)) return dump_dict(node, value, out);
  QUORL_ASSIGN_OR_RETURN(bool is_mapping, is_instance(value, schema_.mapping.get()));
  if (!is_mapping) return expected("Mapping", value);
  QUORL_ASSIGN_OR_RETURN(const InternedNames* names, interned_names());
  QUORL_ASSIGN_OR_RETURN(PyRef items, call_method(value, names->items));
  QUORL_ASSIGN_OR_RETURN(PyRef iterator, checked_call(PyObject_GetIter(items.get())));
  // The number of pairs is not asked, as len would be one more call into Python; the spans grow as
  // needed.
  GatheredItems pairs(node.canonical != 0, 0, 1);
  while (PyObject* next = PyIter_Next(iterator.get())) {
    PyRef item = PyRef::steal(next);
    // A pair is read by index, so an items method may give lists or other sequences as well as
    // tuples.
    QUORL_ASSIGN_OR_RETURN(PyRef key, checked_call(PySequence_GetItem(item.get(), 0)));
    QUORL_ASSIGN_OR_RETURN(PyRef pair_value, checked_call(PySequence_GetItem(item.get(), 1)));
    MsgWriter& pair = pairs.next();
    pair.write_raw(uint8_t{0x92});
    QUORL_TRY(dump(node.key, key.get(), pair));
    QUORL_TRY(dump(node.value, pair_value.get(), pair));
    pairs.finish();
  }
  if (PyErr_Occurred()) return python_fault();
  pairs.write_to(out);
  return {};
}

// Picks an alternative in four passes, from the most to the least specific: a dataclass by class
// name, an enum, the first other match in the order of the union, and last an Opaque. Nothing is
// written, and an empty result means that no alternative takes the value.
SchemaResult<std::optional<Writer::UnionChoice>> Writer::choose(const UnionNode& node,
                                                               PyObject* value) {
  if (!node.dataclasses.empty()) {
    QUORL_ASSIGN_OR_RETURN(std::string type_name, qualname_of(value));
    for (const NamedAlternative& alternative : node.dataclasses) {
      // The name alone decides here; dump_fields still checks the class and refuses a stranger of
      // the same name.
      if (alternative.name != type_name) continue;
      if (std::holds_alternative<DataclassNode>(schema_.ir.nodes[alternative.child])) {
        return UnionChoice{alternative.child, &alternative.name};
      }
    }
  }
  // Enums go before the rest because a member may also be an int or a str: in a union of int and
  // an IntEnum, a member would otherwise match int and lose its name.
  for (NodeIndex alternative : node.alternatives) {
    if (kind_of(schema_.ir.nodes[alternative]) != SchemaKind::Enum) continue;
    QUORL_ASSIGN_OR_RETURN(bool matches, value_matches(alternative, value));
    if (matches) return UnionChoice{alternative};
  }
  for (NodeIndex alternative : node.alternatives) {
    QUORL_ASSIGN_OR_RETURN(bool matches, value_matches(alternative, value));
    if (matches) return UnionChoice{alternative};
  }
  // value_matches says no for an Opaque, so that it cannot hide a more exact alternative listed
  // after it. It is taken here when nothing else fits.
  for (NodeIndex alternative : node.alternatives) {
    if (kind_of(schema_.ir.nodes[alternative]) == SchemaKind::Opaque) {
      return UnionChoice{alternative};
    }
  }
  return std::nullopt;
}

SchemaStatus Writer::dump_union(const UnionNode& node, PyObject* value, MsgWriter& out) {
  QUORL_ASSIGN_OR_RETURN(std::optional<UnionChoice> choice, choose(node, value));
  if (!choice) {
    QUORL_ASSIGN_OR_RETURN(std::string got, qualname_of(value));
    return schema_fault("{} is not an alternative of the union", got);
  }
  // A dataclass alternative is written as an array of its name and its fields, the same shape as a
  // tagged dataclass. It goes straight to dump_fields, since the wrapping is done here.
  if (choice->tag != nullptr) {
    out.write_array_header(2);
    out.write_str(*choice->tag);
    return dump_fields(context_, choice->row,
                       *std::get_if<DataclassNode>(&schema_.ir.nodes[choice->row]), value, out);
  }
  // The ref of nobody is written as nil, which only an alternative that
  // reads nil takes back.
  if (kind_of(schema_.ir.nodes[choice->row]) == SchemaKind::Ref && !ref_record(value).target &&
      !std::any_of(node.alternatives.begin(), node.alternatives.end(), [&](NodeIndex other) {
        // The mask of a row holds one bit for each msgpack class that it reads.
        return (schema_.ir.masks[other] & class_bit(MsgClass::Nil)) != 0;
      })) {
    return schema_fault(
        "nobody is written as nil, which no alternative of the union reads back: add None to "
        "the union, or send a ref that reaches a key");
  }
  return dump(choice->row, value, out);
}

// Asks about the type without writing, so a value taken here can still be refused later, for
// instance an int beyond 64 bits. A union answers through choose and thus agrees with what
// dump_union would pick.
SchemaResult<bool> Writer::takes(NodeIndex row, PyObject* value) {
  const SchemaNode& node = schema_.ir.nodes[row];
  switch (kind_of(node)) {
    case SchemaKind::Opaque:
      // Differs from value_matches on purpose of use: standing alone, an Opaque row hands any
      // value to its encode, so there is no other alternative to prefer.
      return true;
    case SchemaKind::Union: {
      QUORL_ASSIGN_OR_RETURN(std::optional<UnionChoice> choice,
                             choose(*std::get_if<UnionNode>(&node), value));
      return choice.has_value();
    }
    case SchemaKind::Alias:
      return takes(std::get_if<AliasNode>(&node)->target, value);
    default:
      return value_matches(row, value);
  }
}

// Compares the outer type of the value and does not look at the items of a container, which are
// checked when they are written. It runs no dump and leaves the output alone.
SchemaResult<bool> Writer::value_matches(NodeIndex row, PyObject* value) {
  DepthGuard guard(write_depth);
  if (guard.beyond(kMaxValueDepth)) return too_deep();
  const SchemaNode& node = schema_.ir.nodes[row];
  switch (kind_of(node)) {
    case SchemaKind::Never:
    case SchemaKind::Opaque:
      return false;
    case SchemaKind::Scalar:
      switch (std::get_if<ScalarNode>(&node)->cls) {
        case MsgClass::Nil: return value == Py_None;
        case MsgClass::Bool: return is_exact_bool(value);
        // A bool passes as an int too. In a union of int and bool, True may thus pick the int row,
        // which writes it as a bool all the same.
        case MsgClass::Int: return static_cast<bool>(PyLong_Check(value));
        case MsgClass::Float: return PyFloat_Check(value) || PyLong_Check(value);
        case MsgClass::Str: return static_cast<bool>(PyUnicode_Check(value));
        case MsgClass::Bin: return static_cast<bool>(PyBytes_Check(value));
        default: return false;
      }
    case SchemaKind::Literal:
      for (const LiteralValue& literal : std::get_if<LiteralNode>(&node)->values) {
        if (std::holds_alternative<bool>(literal) ? is_exact_bool(value)
            : std::holds_alternative<int64_t>(literal) ? PyLong_Check(value) != 0
                                                       : PyUnicode_Check(value) != 0) {
          return true;
        }
      }
      return false;
    case SchemaKind::DateTime: return is_instance(value, schema_.datetime.get());
    case SchemaKind::Time: return is_instance(value, schema_.time.get());
    case SchemaKind::TimeDelta: return is_instance(value, schema_.timedelta.get());
    case SchemaKind::Decimal: return is_instance(value, schema_.decimal.get());
    case SchemaKind::Uuid: return is_instance(value, schema_.uuid.get());
    case SchemaKind::Mapping: return is_instance(value, schema_.mapping.get());
    case SchemaKind::Date: return is_plain_date(schema_, value);
    case SchemaKind::Path:
      return is_instance(value, schema_.class_at(std::get_if<PathNode>(&node)->class_index));
    case SchemaKind::Enum:
      return is_instance(value, schema_.class_at(std::get_if<EnumNode>(&node)->class_index));
    case SchemaKind::Dataclass:
      return is_instance(value, schema_.class_at(std::get_if<DataclassNode>(&node)->class_index));
    case SchemaKind::TaggedDataclass:
      return is_instance(value,
                         schema_.class_at(std::get_if<TaggedDataclassNode>(&node)->class_index));
    case SchemaKind::Sequence:
      if (std::get_if<SequenceNode>(&node)->collection == SequenceNode::Collection::FrozenSet) {
        return static_cast<bool>(PyFrozenSet_Check(value));
      }
      return static_cast<bool>(PyTuple_Check(value));
    case SchemaKind::Tuple:
      return static_cast<bool>(PyTuple_Check(value));
    case SchemaKind::Union: {
      const UnionNode& alternatives = *std::get_if<UnionNode>(&node);
      for (NodeIndex alternative : alternatives.alternatives) {
        QUORL_ASSIGN_OR_RETURN(bool matches, value_matches(alternative, value));
        if (matches) return true;
      }
      // Inside a nested union a dataclass is matched by instance, not by name as choose does,
      // because the question here is just whether the union can take the value.
      for (const NamedAlternative& alternative : alternatives.dataclasses) {
        QUORL_ASSIGN_OR_RETURN(bool matches, value_matches(alternative.child, value));
        if (matches) return true;
      }
      return false;
    }
    case SchemaKind::Ref:
      return ref_type.contains(value);
    case SchemaKind::Alias:
      return value_matches(std::get_if<AliasNode>(&node)->target, value);
  }
  return false;
}

// Writes a dataclass as a map from field names to values, in the order of the schema's fields.
// Fields are read by name from the instance; a subclass instance is accepted, but its additional
// fields are not written.
SchemaStatus dump_fields(WriteContext& context, NodeIndex row, const DataclassNode& node,
                         PyObject* value, MsgWriter& out) {
  const CompiledSchema& schema = context.schema;
  PyObject* cls = schema.class_at(node.class_index);
  const bool exact = Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(cls));
  if (!exact) {
    QUORL_ASSIGN_OR_RETURN(bool is_instance_of, is_instance(value, cls));
    if (!is_instance_of) return expected(node.name, value);
  }
  // Just the first dataclass written under a context may take the reply target. The mark is set
  // before the fields are walked, because a dataclass among them comes back here with the same
  // context and must find it set.
  const bool takes_target = context.reply_target != nullptr && !context.used;
  context.used = true;
  const DataclassLayout& layout = schema.layout(row);
  // The header promises an entry for each field, so each turn of the loop must write one key and
  // one value or leave with a fault.
  out.write_map_header(static_cast<uint32_t>(node.fields.size()));
  // The instance's dict is read directly when the layout allows it and the class is exact; a
  // subclass could have put something else in the way of an attribute.
  InstanceFields fields(value, exact && layout.reads_dict);
  Writer writer(context);
  for (size_t i = 0; i < node.fields.size(); ++i) {
    const FieldEntry& field = node.fields[i];
    out.write_raw(as_bytes(layout.keys[i]));
    if (takes_target && field.name == "reply_to") {
      // The target is written in place of the instance's own reply_to, which is not read at all.
      // The message row of the ref is left in the context for the caller. A reply_to field that is
      // not directly a ref row is written like the others.
      if (const auto* ref = std::get_if<RefNode>(&schema.ir.nodes[field.child])) {
        write_ref(out, *context.reply_target);
        context.answer_row = ref->message;
        continue;
      }
    }
    PyObject* attribute = fields.get(layout.names[i].get());
    if (attribute == nullptr) return python_fault();
    // Writing a plain scalar runs no Python code, so the borrowed value
    // stays valid; anything else is held while it is written.
    const std::optional<MsgClass> scalar = layout.scalars[i];
    if (scalar && write_plain_scalar(*scalar, attribute, out)) continue;
    Py_INCREF(attribute);
    // The result is kept and not returned at once, so that the reference taken above is given back
    // on failure as well.
    SchemaStatus written = writer.dump(field.child, attribute, out);
    Py_DECREF(attribute);
    if (!written.ok()) {
      SchemaFault fault = std::move(written).error();
      // Each dataclass adds its field name as the fault passes outward, so the message ends up
      // naming the way from the outermost field to the bad value. A Python exception has no such
      // message and passes unchanged.
      if (fault.is_schema()) fault.message = prefix_error(field.name, std::move(fault.message));
      return fail(std::move(fault));
    }
  }
  return {};
}

}  // namespace

// Appends to what is already in the output. After a fault the caller must drop whatever was added.
SchemaStatus dump_value(WriteContext& context, NodeIndex row, PyObject* value, MsgWriter& out) {
  return Writer(context).dump(row, value, out);
}

SchemaResult<bool> row_takes(const CompiledSchema& schema, NodeIndex row, PyObject* value) {
  WriteContext context(schema);
  return Writer(context).takes(row, value);
}

// Writes into a buffer of its own, so a fault discards the unfinished bytes with it.
SchemaResult<Bytes> encode_row(const CompiledSchema& schema, NodeIndex row, PyObject* value) {
  WriteContext context(schema);
  MsgWriter out;
  QUORL_TRY(dump_value(context, row, value, out));
  return out.take();
}

SchemaResult<PyRef> encode_row_object(const CompiledSchema& schema, NodeIndex row,
                                      PyObject* value) {
  // One buffer serves every write that is not nested in another (an Opaque
  // encode may write too), so that a write allocates only its bytes object;
  // writes run under the interpreter lock. A buffer grown past
  // kKeptCapacity is dropped after its write.
  static MsgWriter idle;
  static bool idle_taken = false;
  constexpr size_t kKeptCapacity = 1 << 20;
  const bool reuses = !idle_taken;
  MsgWriter out;
  if (reuses) {
    out = std::move(idle);
    // Set before the write starts: a nested call made by an encode then finds the buffer taken and
    // uses a fresh one of its own.
    idle_taken = true;
  }
  WriteContext context(schema);
  SchemaStatus written = dump_value(context, row, value, out);
  // The bytes object gets a copy, so it must be made before the buffer is cleared. The fault is
  // carried in the result and not returned here, since a return at this point would leave the
  // buffer marked as taken for good.
  SchemaResult<PyRef> bytes =
      written.ok() ? checked_call(PyBytes_FromStringAndSize(
                         reinterpret_cast<const char*>(out.view().data()),
                         static_cast<Py_ssize_t>(out.size())))
                   : fail(std::move(written).error());
  if (reuses) {
    out.clear();
    // Up to 1048576 bytes the storage goes back for the next write. A larger one is freed with the
    // local writer, so one huge value does not hold its memory, and the idle writer starts to grow
    // again.
    if (out.capacity() <= kKeptCapacity) idle = std::move(out);
    idle_taken = false;
  }
  return bytes;
}

// Splits a state into pages that can be read apart: one for each field of a dataclass root, under
// the field's name, each a complete msgpack value without its key. A root of another kind gives
// the single page ".".
SchemaResult<Pages> encode_state_pages(const CompiledSchema& schema, PyObject* value) {
  const NodeIndex root = schema.ir.value_root;
  Pages pages;
  const auto* dataclass = std::get_if<DataclassNode>(&schema.ir.nodes[root]);
  if (dataclass == nullptr) {
    QUORL_ASSIGN_OR_RETURN(pages["."], encode_row(schema, root, value));
    return pages;
  }
  QUORL_ASSIGN_OR_RETURN(bool is_instance_of,
                         is_instance(value, schema.class_at(dataclass->class_index)));
  // Checked up front, because the loop below reads attributes by name and would accept an
  // unrelated object that happens to have them.
  if (!is_instance_of) return expected(dataclass->name, value);
  const DataclassLayout& layout = schema.layout(root);
  for (size_t i = 0; i < dataclass->fields.size(); ++i) {
    const FieldEntry& field = dataclass->fields[i];
    QUORL_ASSIGN_OR_RETURN(PyRef attribute,
                           checked_call(PyObject_GetAttr(value, layout.names[i].get())));
    // Each page is a write of its own with a fresh context, so no mark is carried from one field
    // to the next.
    SchemaResult<Bytes> page = encode_row(schema, field.child, attribute.get());
    if (!page.ok()) {
      SchemaFault fault = std::move(page).error();
      if (fault.is_schema()) fault.message = prefix_error(field.name, std::move(fault.message));
      // Pages made so far are dropped with the fault, so a caller gets either all of them or none.
      return fail(std::move(fault));
    }
    pages[field.name] = std::move(page).value();
  }
  return pages;
}

}  // namespace quorl::py
