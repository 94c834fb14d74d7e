/*
 * Builds Python values from msgpack bytes, guided by the rows of a compiled schema.
 * decode_with_schema reads a whole payload through load_value, whose Reader peeks at the class of
 * the next value and sends it to the loader for the row's kind; containers call load again for
 * their children. Fields of a dataclass are collected in Slots and turned into an instance by
 * build_dataclass. A mismatch travels back as a schema fault, to which each dataclass on the way
 * adds its field name, while Python exceptions pass through as they are.
 */
#include "py/schema/values/value_reader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "core/base/civil_time.h"
#include "py/schema/values/datetime_state.h"
#include "py/schema/depth_guard.h"
#include "py/schema/values/interned_names.h"
#include "py/schema/values/literal_values.h"
#include "py/schema/values/plain_scalars.h"
#include "py/system/ref.h"
#include "py/schema/schema_object.h"
#include "py/schema/schema_calls.h"

namespace quorl::py {
namespace {

// An unsigned number above this has no int64_t form, so loaders that need one compare with it
// before they take signed_value().
constexpr uint64_t kInt64Max = std::numeric_limits<int64_t>::max();

// The words for a msgpack class: after "got" in "expected {}, got {}", and
// in "{} is not an alternative of the union".
constexpr std::array<const char*, 8> kClassWords = {"NoneType", "bool",  "int",  "float",
                                                    "str",      "bytes", "list", "dict"};
// Both tables are indexed by the numeric value of MsgClass and must keep its order. They differ at
// index 0 (NoneType, none) and at index 7 (dict, map).
constexpr std::array<const char*, 8> kUnionWords = {"none", "bool",  "int",  "float",
                                                    "str",  "bytes", "list", "map"};

const char* class_word(MsgClass cls) { return kClassWords[static_cast<size_t>(cls)]; }

Failure<SchemaFault> expected_class(std::string_view word, MsgClass cls) {
  return fail(SchemaFault::schema(expected_got(word, class_word(cls))));
}

// For an array that did arrive but has the wrong length or contents: the message then ends in "got
// list".
Failure<SchemaFault> expected_list(std::string_view word) {
  return fail(SchemaFault::schema(expected_got(word, "list")));
}

Failure<SchemaFault> payload_fault(PayloadError error) {
  return fail(SchemaFault::schema(payload_error_text(error)));
}

// Carries a msgpack result over to the schema's result type, so that the macros can return its
// failure. The fault is a schema fault, which load_fields prefixes with the field's name.
template <class T>
SchemaResult<T> payload(MsgResult<T> result) {
  if (!result.ok()) return payload_fault(result.error());
  return std::move(result).value();
}

SchemaStatus payload(MsgResult<void> result) {
  if (!result.ok()) return payload_fault(result.error());
  return {};
}

SchemaResult<PyRef> new_int(MsgInt number) {
  // The unsigned branch keeps numbers from 2**63 up whole: 2**64 - 1 taken as signed would become
  // -1.
  return checked_call(number.is_signed ? PyLong_FromLongLong(number.signed_value())
                                       : PyLong_FromUnsignedLongLong(number.value));
}

SchemaResult<PyRef> new_bytes(ByteView bytes) {
  return checked_call(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<Py_ssize_t>(bytes.size())));
}

// C++ division rounds toward zero, which would put a moment just before midnight of day 0 on day 0
// itself: -1 / 86400000000 is 0, while floor_div gives -1, the day before.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t quotient = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? quotient - 1 : quotient;
}

// The remainder takes the sign of `b`; computed from `a % b`, it never
// overflows, also for the smallest count.
int64_t floor_mod(int64_t a, int64_t b) {
  // For a = -1 and b = 1000000 the remainder is -1; its sign differs from that of b, so the result
  // is 999999.
  const int64_t remainder = a % b;
  return (remainder != 0 && (remainder < 0) != (b < 0)) ? remainder + b : remainder;
}

constexpr int64_t kMicrosPerDay = 86400000000;

// The time of day of a count of microseconds from midnight, below a day.
WallTime wall_time_of(int64_t micros) {
  // Needs a count that is not negative. 3723000004 gives 3723 seconds, so hour 1, minute 62 % 60 =
  // 2, second 3 and microsecond 4.
  const int64_t seconds = micros / 1000000;
  return {seconds / 3600, seconds / 60 % 60, seconds % 60, micros % 1000000};
}

// The value each field got, owned, NULL for a field without an entry.
class Slots {
 public:
  // Up to 16 fields stay within the object and need no allocation. The slots are set to NULL at
  // once because the destructor releases each of them, also when reading stops half way.
  explicit Slots(size_t count) : count_(count) {
    if (count > inline_.size()) {
      heap_.assign(count, nullptr);
      data_ = heap_.data();
    } else {
      std::fill_n(inline_.data(), count, nullptr);
      data_ = inline_.data();
    }
  }
  ~Slots() {
    for (size_t i = 0; i < count_; ++i) Py_XDECREF(data_[i]);
  }
  // data_ may point into this object's own inline_, and each value is owned once: a copy would
  // point at the other's storage and release the values a second time.
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Takes over the caller's reference. A key that occurs twice in a payload comes here twice: the
  // later value stays and the earlier one is released.
  void set(size_t index, PyObject* value) {
    Py_XDECREF(data_[index]);
    data_[index] = value;
  }
  std::span<PyObject* const> view() const { return {data_, count_}; }

 private:
  std::array<PyObject*, 16> inline_;
  std::vector<PyObject*> heap_;
  PyObject** data_;
  size_t count_;
};

// Levels a payload may nest; deeper payloads raise RecursionError.
constexpr int kMaxReadDepth = 1000;
// The levels of the reads under way on this thread.
[[gnu::tls_model("initial-exec")]] thread_local int read_depth = 0;

// A tagged row derives from DataclassNode but is a variant alternative of its own, so it is asked
// for first. `row` must be one of the two kinds, since the second pointer is used without a test.
const DataclassNode& dataclass_at(const CompiledSchema& schema, NodeIndex row) {
  const SchemaNode& node = schema.ir.nodes[row];
  if (const auto* tagged = std::get_if<TaggedDataclassNode>(&node)) return *tagged;
  return *std::get_if<DataclassNode>(&node);
}

// Holds references only, so it must not outlive its context. `load` looks at the class of the next
// value without reading it and passes it on as `cls`; a loader compares it with what its row
// accepts, then reads the value and leaves the reader just after it.
class Reader {
 public:
  explicit Reader(ReadContext& context) : context_(context), schema_(context.schema) {}

  SchemaResult<PyRef> load(NodeIndex row, MsgReader& reader);

 private:
  // Each kept out of line, so that the frame of `load` stays small.
  [[gnu::noinline]] Failure<SchemaFault> too_deep();
  [[gnu::noinline]] SchemaResult<PyRef> load_scalar(MsgClass expected, MsgClass cls,
                                                    MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_literal(const LiteralNode& node, MsgClass cls,
                                                     MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_datetime(MsgClass cls, MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_date(MsgClass cls, MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_time(MsgClass cls, MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_timedelta(MsgClass cls, MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_decimal(MsgClass cls, MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_uuid(MsgClass cls, MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_path(const PathNode& node, MsgClass cls,
                                                  MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_enum(const EnumNode& node, MsgClass cls,
                                                  MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_opaque(const OpaqueNode& node, MsgClass cls,
                                                    MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_sequence(const SequenceNode& node, MsgClass cls,
                                                      MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_tuple(const TupleNode& node, MsgClass cls,
                                                   MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_mapping(const MappingNode& node, MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_fields(NodeIndex row, MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_tagged(NodeIndex row, MsgClass cls,
                                                    MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_union(const UnionNode& node, MsgClass cls,
                                                   MsgReader& reader);
  [[gnu::noinline]] SchemaResult<PyRef> load_ref(NodeIndex messages, MsgClass cls,
                                                 MsgReader& reader);
  SchemaResult<int64_t> read_int_for(const char* word, MsgClass cls, MsgReader& reader);
  SchemaResult<std::pair<int64_t, int32_t>> read_micros_offset(const char* word, MsgClass cls,
                                                               MsgReader& reader);
  SchemaResult<PyRef> make_timezone(int32_t offset);
  SchemaResult<PyRef> make_timedelta(int64_t micros);
  SchemaResult<PyRef> make_datetime(int64_t micros, int32_t offset);
  SchemaResult<PyRef> make_time(int64_t micros, int32_t offset);
  SchemaResult<PyRef> make_date(int64_t days);
  SchemaResult<std::optional<std::string_view>> peek_tagged(MsgReader& reader);

  ReadContext& context_;
  const CompiledSchema& schema_;
};

// `load` only dispatches: it is the frame every level of a nested payload
// repeats, so what each kind needs lives in a function of its own.
SchemaResult<PyRef> Reader::load(NodeIndex row, MsgReader& reader) {
  // The count belongs to the thread and not to the Reader, so a decode hook that starts another
  // read goes on from the depth already reached. An alias uses up a level too, since it calls load
  // again.
  DepthGuard guard(read_depth);
  if (guard.beyond(kMaxReadDepth)) return too_deep();
  QUORL_ASSIGN_OR_RETURN(const MsgClass cls, payload(reader.peek_kind()));
  const SchemaNode& node = schema_.ir.nodes[row];
  switch (kind_of(node)) {
    case SchemaKind::Never:
      return schema_fault("no value is expected, got {}", class_word(cls));
    case SchemaKind::Scalar:
      return load_scalar(std::get_if<ScalarNode>(&node)->cls, cls, reader);
    case SchemaKind::Literal:
      return load_literal(*std::get_if<LiteralNode>(&node), cls, reader);
    case SchemaKind::DateTime:
      return load_datetime(cls, reader);
    case SchemaKind::Date:
      return load_date(cls, reader);
    case SchemaKind::Time:
      return load_time(cls, reader);
    case SchemaKind::TimeDelta:
      return load_timedelta(cls, reader);
    case SchemaKind::Decimal:
      return load_decimal(cls, reader);
    case SchemaKind::Uuid:
      return load_uuid(cls, reader);
    case SchemaKind::Path:
      return load_path(*std::get_if<PathNode>(&node), cls, reader);
    case SchemaKind::Enum:
      return load_enum(*std::get_if<EnumNode>(&node), cls, reader);
    case SchemaKind::Opaque:
      return load_opaque(*std::get_if<OpaqueNode>(&node), cls, reader);
    case SchemaKind::Sequence:
      return load_sequence(*std::get_if<SequenceNode>(&node), cls, reader);
    case SchemaKind::Tuple:
      return load_tuple(*std::get_if<TupleNode>(&node), cls, reader);
    case SchemaKind::Mapping:
      // A mapping travels as an array of pairs, so a msgpack map is refused under it. load_mapping
      // and load_fields are not given the class, which is why these two rows test it here.
      if (cls != MsgClass::Array) return expected_class("Mapping", cls);
      return load_mapping(*std::get_if<MappingNode>(&node), reader);
    case SchemaKind::Dataclass:
      if (cls != MsgClass::Map) return expected_class(std::get_if<DataclassNode>(&node)->name, cls);
      return load_fields(row, reader);
    case SchemaKind::TaggedDataclass:
      return load_tagged(row, cls, reader);
    case SchemaKind::Union:
      return load_union(*std::get_if<UnionNode>(&node), cls, reader);
    case SchemaKind::Ref:
      return load_ref(std::get_if<RefNode>(&node)->message, cls, reader);
    case SchemaKind::Alias:
      return load(std::get_if<AliasNode>(&node)->target, reader);
  }
  return schema_fault("no value is expected, got {}", class_word(cls));
}

Failure<SchemaFault> Reader::too_deep() {
  PyErr_Format(PyExc_RecursionError, "the payload nests deeper than %d levels",
               kMaxReadDepth);
  // A Python fault, not a schema fault: the RecursionError reaches the caller without field names
  // in front of its message.
  return python_fault();
}

SchemaResult<PyRef> Reader::load_datetime(MsgClass cls, MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(auto parts, read_micros_offset("datetime", cls, reader));
  return make_datetime(parts.first, parts.second);
}

SchemaResult<PyRef> Reader::load_date(MsgClass cls, MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(int64_t days, read_int_for("date", cls, reader));
  return make_date(days);
}

SchemaResult<PyRef> Reader::load_time(MsgClass cls, MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(auto parts, read_micros_offset("time", cls, reader));
  return make_time(parts.first, parts.second);
}

SchemaResult<PyRef> Reader::load_timedelta(MsgClass cls, MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(int64_t micros, read_int_for("timedelta", cls, reader));
  return make_timedelta(micros);
}

SchemaResult<PyRef> Reader::load_path(const PathNode& node, MsgClass cls, MsgReader& reader) {
  PyObject* path_class = schema_.class_at(node.class_index);
  if (cls != MsgClass::Str) {
    // The class's name is only needed for the refusal, so the ordinary read does not pay for
    // looking it up.
    QUORL_ASSIGN_OR_RETURN(std::string word, class_qualname(path_class));
    return expected_class(word, cls);
  }
  QUORL_ASSIGN_OR_RETURN(std::string_view text, payload(reader.read_str()));
  QUORL_ASSIGN_OR_RETURN(PyRef argument, make_text(text));
  return call_one(path_class, argument.get());
}

SchemaResult<PyRef> Reader::load_opaque(const OpaqueNode& node, MsgClass cls, MsgReader& reader) {
  if (cls != MsgClass::Bin) return expected_class(node.name, cls);
  QUORL_ASSIGN_OR_RETURN(ByteView content, payload(reader.read_bin()));
  QUORL_ASSIGN_OR_RETURN(PyRef bytes, new_bytes(content));
  // The hook gets a bytes object of its own, and what it returns becomes the value without a
  // further check against the row.
  return call_one(schema_.hooks[node.hook_index].decode.get(), bytes.get());
}

SchemaResult<PyRef> Reader::load_scalar(MsgClass expected, MsgClass cls, MsgReader& reader) {
  switch (expected) {
    case MsgClass::Nil:
      if (cls != MsgClass::Nil) return expected_class("none", cls);
      QUORL_TRY(payload(reader.read_nil()));
      return PyRef::borrow(Py_None);
    case MsgClass::Bool: {
      if (cls != MsgClass::Bool) return expected_class("bool", cls);
      QUORL_ASSIGN_OR_RETURN(bool flag, payload(reader.read_bool()));
      return PyRef::borrow(flag ? Py_True : Py_False);
    }
    case MsgClass::Int: {
      // An int row takes a bool as well, and gives back True or False rather than 1 or 0, in line
      // with write_plain, which writes a bool under an int row as a bool.
      if (cls == MsgClass::Bool) {
        QUORL_ASSIGN_OR_RETURN(bool flag, payload(reader.read_bool()));
        return PyRef::borrow(flag ? Py_True : Py_False);
      }
      if (cls != MsgClass::Int) return expected_class("int", cls);
      QUORL_ASSIGN_OR_RETURN(MsgInt number, payload(reader.read_int()));
      return new_int(number);
    }
    case MsgClass::Float: {
      double number;
      if (cls == MsgClass::Float) {
        QUORL_ASSIGN_OR_RETURN(number, payload(reader.read_f64()));
      } else if (cls == MsgClass::Int) {
        QUORL_ASSIGN_OR_RETURN(MsgInt integer, payload(reader.read_int()));
        // Integers and bools are widened: 3 is read as 3.0 and True as 1.0. Beyond 2**53 not every
        // integer has a double of its own, so the last digits may change.
        number = integer.is_signed ? static_cast<double>(integer.signed_value())
                                   : static_cast<double>(integer.value);
      } else if (cls == MsgClass::Bool) {
        QUORL_ASSIGN_OR_RETURN(bool flag, payload(reader.read_bool()));
        number = flag ? 1.0 : 0.0;
      } else {
        return expected_class("float", cls);
      }
      return checked_call(PyFloat_FromDouble(number));
    }
    case MsgClass::Str: {
      if (cls != MsgClass::Str) return expected_class("str", cls);
      QUORL_ASSIGN_OR_RETURN(std::string_view text, payload(reader.read_str()));
      return make_text(text);
    }
    case MsgClass::Bin: {
      if (cls != MsgClass::Bin) return expected_class("bytes", cls);
      QUORL_ASSIGN_OR_RETURN(ByteView bytes, payload(reader.read_bin()));
      return new_bytes(bytes);
    }
    default:
      return expected_class("none", cls);
  }
}

SchemaResult<PyRef> Reader::load_literal(const LiteralNode& node, MsgClass cls,
                                         MsgReader& reader) {
  std::optional<LiteralValue> read;
  if (cls == MsgClass::Bool) {
    QUORL_ASSIGN_OR_RETURN(bool flag, payload(reader.read_bool()));
    read = flag;
  } else if (cls == MsgClass::Int) {
    QUORL_ASSIGN_OR_RETURN(MsgInt number, payload(reader.read_int()));
    // `read` stays empty for an unsigned number above the int64 range. No literal can hold such a
    // number, so it ends in the refusal below, shown as "int".
    if (number.is_signed || number.value <= kInt64Max) read = number.signed_value();
  } else if (cls == MsgClass::Str) {
    QUORL_ASSIGN_OR_RETURN(std::string_view text, payload(reader.read_str()));
    read = std::string(text);
  } else {
    MsgReader copy = reader;
    // Skipping on a copy only checks that the value is well formed, so that broken bytes are
    // reported as a payload fault and not as a wrong literal. The reader itself need not move,
    // since this path ends in a refusal.
    QUORL_TRY(payload(copy.skip_value()));
  }
  // Comparing variants compares the type held before the value: a payload's True does not match
  // the literal 1, although Python calls them equal.
  if (read && std::find(node.values.begin(), node.values.end(), *read) != node.values.end()) {
    return literal_object(*read);
  }
  // The literals and what was read, as Python shows them.
  QUORL_ASSIGN_OR_RETURN(std::string literals, literals_text(node));
  std::string got = class_word(cls);
  if (read) {
    QUORL_ASSIGN_OR_RETURN(PyRef shown, literal_object(*read));
    QUORL_ASSIGN_OR_RETURN(got, repr_of(shown.get()));
  }
  return schema_fault("expected one of {}, got {}", literals, got);
}

SchemaResult<int64_t> Reader::read_int_for(const char* word, MsgClass cls, MsgReader& reader) {
  if (cls != MsgClass::Int) return expected_class(word, cls);
  QUORL_ASSIGN_OR_RETURN(MsgInt number, payload(reader.read_int()));
  // Refused with the same words as a wrong class, so a number that is too large reads as "got
  // int".
  if (!number.is_signed && number.value > kInt64Max) return expected_class(word, cls);
  return number.signed_value();
}

SchemaResult<std::pair<int64_t, int32_t>> Reader::read_micros_offset(const char* word,
                                                                     MsgClass cls,
                                                                     MsgReader& reader) {
  if (cls != MsgClass::Array) return expected_class(word, cls);
  // The shape is tried on a copy: two items, both integers. The reader moves only once that is
  // settled, so the reads after the test start again at the head of the array.
  MsgReader copy = reader;
  QUORL_ASSIGN_OR_RETURN(uint32_t count, payload(copy.read_array_len()));
  bool both_integers = false;
  if (count == 2) {
    MsgResult<MsgClass> first = copy.peek_kind();
    if (first.ok() && *first == MsgClass::Int && copy.read_int().ok()) {
      MsgResult<MsgClass> second = copy.peek_kind();
      both_integers = second.ok() && *second == MsgClass::Int;
    }
  }
  if (!both_integers) {
    // Walks over the whole value first, so that broken bytes inside it give their own payload
    // fault; "got list" is left for a well-formed array of the wrong shape.
    QUORL_TRY(payload(reader.skip_value()));
    return expected_list(word);
  }
  QUORL_TRY(payload(reader.read_array_len()));
  QUORL_ASSIGN_OR_RETURN(MsgInt micros, payload(reader.read_int()));
  QUORL_ASSIGN_OR_RETURN(MsgInt offset, payload(reader.read_int()));
  if ((!micros.is_signed && micros.value > kInt64Max) ||
      (!offset.is_signed && offset.value > kInt64Max)) {
    return expected_list(word);
  }
  return std::pair<int64_t, int32_t>(micros.signed_value(),
                                     static_cast<int32_t>(static_cast<uint32_t>(offset.value)));
}

SchemaResult<PyRef> Reader::make_timezone(int32_t offset) {
  // Zones are immutable values: the last one made serves every value with
  // the same offset.
  static PyObject* last_class = nullptr;
  static PyObject* last_zone = nullptr;
  static int32_t last_offset = 0;
  // The class is compared too, since another schema may carry another timezone class. The cache
  // owns a reference to the class, so its address cannot come to stand for a different one.
  if (last_zone != nullptr && last_class == schema_.timezone.get() && last_offset == offset) {
    return PyRef::borrow(last_zone);
  }
  // Called as timedelta(0, offset), that is days and then seconds: the offset counts seconds.
  QUORL_ASSIGN_OR_RETURN(PyRef delta, checked_call(PyObject_CallFunction(
                                          schema_.timedelta.get(), "ii", 0, offset)));
  QUORL_ASSIGN_OR_RETURN(PyRef zone, call_one(schema_.timezone.get(), delta.get()));
  Py_XDECREF(last_zone);
  Py_XDECREF(last_class);
  // The cache keeps references of its own, while `zone` goes to the caller.
  last_zone = zone.clone().release();
  last_class = schema_.timezone.clone().release();
  last_offset = offset;
  return zone;
}

SchemaResult<PyRef> Reader::make_timedelta(int64_t micros) {
  // timedelta(0, 0, micros) leaves the splitting to the class: -1 becomes days=-1, seconds=86399,
  // microseconds=999999. An int64 count is at most about 107 million days, well within the
  // 999999999 that a timedelta holds.
  return checked_call(PyObject_CallFunction(schema_.timedelta.get(), "iiL", 0, 0,
                                            static_cast<long long>(micros)));
}

SchemaResult<PyRef> Reader::make_datetime(int64_t micros, int32_t offset) {
  // The instant in UTC and on the wall clock of its offset, when both lie in
  // the years a datetime holds; otherwise the interpreter's own arithmetic
  // raises what it raises for them.
  int64_t wall;
  // The product cannot overflow: a 32-bit offset times a million stays near 2 * 10**15. Only the
  // sum needs the check.
  if (!__builtin_add_overflow(micros, int64_t{offset} * 1000000, &wall)) {
    const CivilDate utc_date = civil_from_days(floor_div(micros, kMicrosPerDay));
    // The day is taken from the wall clock, not from UTC. With micros = -1 and offset = 3600 the
    // UTC day is -1, but wall is 3599999999, so wall_days is 0 and the time of day is
    // 00:59:59.999999.
    const int64_t wall_days = floor_div(wall, kMicrosPerDay);
    const CivilDate date = civil_from_days(wall_days);
    if (utc_date.year >= 1 && utc_date.year <= 9999 && date.year >= 1 && date.year <= 9999) {
      QUORL_ASSIGN_OR_RETURN(PyRef zone, make_timezone(offset));
      return make_datetime_of(schema_.datetime.get(), date.year, date.month, date.day,
                              wall_time_of(wall - wall_days * kMicrosPerDay), zone.get());
    }
  }
  QUORL_ASSIGN_OR_RETURN(const InternedNames* names, interned_names());
  QUORL_ASSIGN_OR_RETURN(PyRef delta, make_timedelta(micros));
  QUORL_ASSIGN_OR_RETURN(PyRef instant, checked_call(PyNumber_Add(schema_.epoch.get(), delta.get())));
  QUORL_ASSIGN_OR_RETURN(PyRef zone, make_timezone(offset));
  // The first entry is the object whose method is called, so this is instant.astimezone(zone).
  PyObject* args[2] = {instant.get(), zone.get()};
  return checked_call(PyObject_VectorcallMethod(names->astimezone, args, 2, nullptr));
}

SchemaResult<PyRef> Reader::make_time(int64_t micros, int32_t offset) {
  // Within a day, the fields are those the class takes; outside it, the
  // class refuses them with its own words.
  if (micros >= 0 && micros < kMicrosPerDay) {
    QUORL_ASSIGN_OR_RETURN(PyRef zone, make_timezone(offset));
    return make_time_of(schema_.time.get(), wall_time_of(micros), zone.get());
  }
  // Floor arithmetic leaves the excess in the hour alone: -1 gives hour -1, minute 59, second 59
  // and microsecond 999999, and a full day gives hour 24. The class then refuses the hour.
  const int64_t seconds = floor_div(micros, 1000000);
  const int64_t microsecond = floor_mod(micros, 1000000);
  const int64_t hour = floor_div(seconds, 3600);
  const int64_t minute = floor_mod(floor_div(seconds, 60), 60);
  const int64_t second = floor_mod(seconds, 60);
  QUORL_ASSIGN_OR_RETURN(PyRef zone, make_timezone(offset));
  return checked_call(PyObject_CallFunction(
      schema_.time.get(), "LLLLO", static_cast<long long>(hour), static_cast<long long>(minute),
      static_cast<long long>(second), static_cast<long long>(microsecond), zone.get()));
}

SchemaResult<PyRef> Reader::make_date(int64_t days) {
  QUORL_ASSIGN_OR_RETURN(const InternedNames* names, interned_names());
  int64_t ordinal;
  if (__builtin_add_overflow(days, kEpochOrdinal, &ordinal)) {
    // A sum that does not fit becomes the largest int64. fromordinal refuses that as it does any
    // ordinal past the year 9999, so the exception still comes from the date class.
    ordinal = std::numeric_limits<int64_t>::max();
  }
  QUORL_ASSIGN_OR_RETURN(PyRef number, checked_call(PyLong_FromLongLong(ordinal)));
  PyObject* args[2] = {schema_.date.get(), number.get()};
  return checked_call(PyObject_VectorcallMethod(names->fromordinal, args, 2, nullptr));
}

SchemaResult<PyRef> Reader::load_decimal(MsgClass cls, MsgReader& reader) {
  if (cls != MsgClass::Str) return expected_class("Decimal", cls);
  QUORL_ASSIGN_OR_RETURN(std::string_view text, payload(reader.read_str()));
  QUORL_ASSIGN_OR_RETURN(PyRef argument, make_text(text));
  // The free entry before the argument is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee
  // may use args[0] for a moment, to put a bound self there without copying the arguments.
  PyObject* args[2] = {nullptr, argument.get()};
  PyObject* decimal = PyObject_Vectorcall(schema_.decimal.get(), args + 1,
                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (decimal == nullptr) {
    // Text that is no number raises decimal.InvalidOperation, an ArithmeticError, which becomes
    // the usual "expected Decimal, got str". Any other exception is passed on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_ArithmeticError)) return python_fault();
    PyErr_Clear();
    return expected_class("Decimal", MsgClass::Str);
  }
  return PyRef::steal(decimal);
}

// A UUID of the 16 bytes, made as UUID(bytes=...) makes it: the int of
// the bytes, int.from_bytes(bytes) (big-endian), and is_safe unknown, set
// past the class's own __setattr__, which refuses every change.
SchemaResult<PyRef> new_uuid(PyObject* uuid_class, ByteView content) {
  QUORL_ASSIGN_OR_RETURN(const InternedNames* names, interned_names());
  static PyObject* unknown_safety = nullptr;
  static PyObject* int_from_bytes = nullptr;
  // Looked up on first use and kept. The statics are set only after all three lookups have
  // succeeded, so a failure leaves unknown_safety NULL and the next call tries again.
  if (unknown_safety == nullptr) {
    QUORL_ASSIGN_OR_RETURN(PyRef safety, from_py(import_attribute("uuid", "SafeUUID")));
    QUORL_ASSIGN_OR_RETURN(PyRef unknown, get_attribute(safety.get(), "unknown"));
    QUORL_ASSIGN_OR_RETURN(PyRef from_bytes, get_attribute(
                                                 reinterpret_cast<PyObject*>(&PyLong_Type),
                                                 "from_bytes"));
    unknown_safety = unknown.release();
    int_from_bytes = from_bytes.release();
  }
  QUORL_ASSIGN_OR_RETURN(PyRef bytes, new_bytes(content));
  QUORL_ASSIGN_OR_RETURN(PyRef number, call_one(int_from_bytes, bytes.get()));
  QUORL_ASSIGN_OR_RETURN(PyRef made, new_object(uuid_class));
  if (PyObject_GenericSetAttr(made.get(), names->int_, number.get()) < 0 ||
      PyObject_GenericSetAttr(made.get(), names->is_safe, unknown_safety) < 0) {
    return python_fault();
  }
  return made;
}

SchemaResult<PyRef> Reader::load_uuid(MsgClass cls, MsgReader& reader) {
  if (cls != MsgClass::Bin) return expected_class("UUID", cls);
  QUORL_ASSIGN_OR_RETURN(ByteView content, payload(reader.read_bin()));
  // Checked here because new_uuid makes an int of however many bytes it gets and never calls the
  // class, so nothing later would notice a wrong length.
  if (content.size() != 16) return expected_class("UUID", MsgClass::Bin);
  return new_uuid(schema_.uuid.get(), content);
}

SchemaResult<PyRef> Reader::load_enum(const EnumNode& node, MsgClass cls, MsgReader& reader) {
  if (cls != MsgClass::Str) return expected_class(node.name, cls);
  QUORL_ASSIGN_OR_RETURN(std::string_view text, payload(reader.read_str()));
  for (const std::string& member : node.members) {
    // The row's member list is searched before the class is asked, so an unknown name gives a
    // schema fault that names the enum, not a KeyError. The lookup below is then the enum's own
    // Class[name].
    if (member != text) continue;
    QUORL_ASSIGN_OR_RETURN(PyRef name, make_text(text));
    return checked_call(PyObject_GetItem(schema_.class_at(node.class_index), name.get()));
  }
  return schema_fault("{} has no member {}", node.name, text);
}

SchemaResult<PyRef> Reader::load_sequence(const SequenceNode& node, MsgClass cls,
                                          MsgReader& reader) {
  const bool is_tuple = node.collection == SequenceNode::Collection::Tuple;
  if (cls != MsgClass::Array) return expected_class(is_tuple ? "tuple" : "frozenset", cls);
  QUORL_ASSIGN_OR_RETURN(uint32_t count, payload(reader.read_array_len()));
  if (is_tuple) {
    QUORL_ASSIGN_OR_RETURN(PyRef tuple, checked_call(PyTuple_New(count)));
    for (uint32_t i = 0; i < count; ++i) {
      QUORL_ASSIGN_OR_RETURN(PyRef item, load(node.element, reader));
      // Hands the item's reference to the tuple. When a later item fails, the tuple is dropped
      // with its remaining places still empty, which its deallocation allows.
      PyTuple_SetItem(tuple.get(), i, item.release());
    }
    return tuple;
  }
  QUORL_ASSIGN_OR_RETURN(PyRef set, checked_call(PyFrozenSet_New(nullptr)));
  for (uint32_t i = 0; i < count; ++i) {
    QUORL_ASSIGN_OR_RETURN(PyRef item, load(node.element, reader));
    // PySet_Add may fill a frozenset only while it is new and no other code has seen it. Equal
    // items fall together, so the set can end up smaller than `count`; an item that cannot be
    // hashed raises here.
    if (PySet_Add(set.get(), item.get()) < 0) return python_fault();
  }
  return set;
}

SchemaResult<PyRef> Reader::load_tuple(const TupleNode& node, MsgClass cls, MsgReader& reader) {
  auto word = [&] { return fmt::format("tuple of {}", node.elements.size()); };
  if (cls != MsgClass::Array) return expected_class(word(), cls);
  QUORL_ASSIGN_OR_RETURN(uint32_t count, payload(reader.read_array_len()));
  // The length has to match exactly, because the loop below takes the row of each item from
  // node.elements by the same index.
  if (count != node.elements.size()) return expected_list(word());
  QUORL_ASSIGN_OR_RETURN(PyRef tuple, checked_call(PyTuple_New(count)));
  for (uint32_t i = 0; i < count; ++i) {
    QUORL_ASSIGN_OR_RETURN(PyRef item, load(node.elements[i], reader));
    PyTuple_SetItem(tuple.get(), i, item.release());
  }
  return tuple;
}

SchemaResult<PyRef> Reader::load_mapping(const MappingNode& node, MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(uint32_t count, payload(reader.read_array_len()));
  QUORL_ASSIGN_OR_RETURN(PyRef dict, checked_call(PyDict_New()));
  for (uint32_t i = 0; i < count; ++i) {
    QUORL_ASSIGN_OR_RETURN(MsgClass cls, payload(reader.peek_kind()));
    if (cls != MsgClass::Array) return expected_class("pair", cls);
    QUORL_ASSIGN_OR_RETURN(uint32_t items, payload(reader.read_array_len()));
    if (items != 2) return expected_list("pair");
    QUORL_ASSIGN_OR_RETURN(PyRef key, load(node.key, reader));
    QUORL_ASSIGN_OR_RETURN(PyRef value, load(node.value, reader));
    // When a key comes twice the later value wins, as with any dict. A key that cannot be hashed
    // raises here and ends the read.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return python_fault();
  }
  return dict;
}

// The index of the field the key at the reader names, or the number of
// fields for a key that names none. Keys usually come in declaration order
// and in the form the writer gives them, so the expected field's key bytes
// are compared first, without decoding the key.
SchemaResult<size_t> field_index(const DataclassNode& node, const DataclassLayout& layout,
                                 size_t expected, MsgReader& reader) {
  // skip_exact moves the reader only on a match, so a miss leaves the key to be read below. With
  // fields a, b, c and a payload of a and c, entry 0 matches a; entry 1 expects b, misses, and the
  // search finds c at index 2.
  if (expected < node.fields.size() && reader.skip_exact(as_bytes(layout.keys[expected]))) {
    return expected;
  }
  QUORL_ASSIGN_OR_RETURN(std::string_view name, payload(reader.read_str()));
  for (size_t i = 0; i < node.fields.size(); ++i) {
    if (node.fields[i].name == name) return i;
  }
  return node.fields.size();
}

// Expects the reader at the field map itself: for a tagged dataclass the array head and the name
// must be read already, as load_tagged and load_union do.
SchemaResult<PyRef> Reader::load_fields(NodeIndex row, MsgReader& reader) {
  const DataclassNode& node = dataclass_at(schema_, row);
  const DataclassLayout& layout = schema_.layout(row);
  QUORL_ASSIGN_OR_RETURN(uint32_t entries, payload(reader.read_map_len()));
  Slots slots(node.fields.size());
  for (uint32_t entry = 0; entry < entries; ++entry) {
    QUORL_ASSIGN_OR_RETURN(size_t index, field_index(node, layout, entry, reader));
    if (index == node.fields.size()) {
      // A key that names no field is passed over together with its value, so a payload may carry
      // fields this class does not have.
      QUORL_TRY(payload(reader.skip_value()));
      continue;
    }
    if (const std::optional<MsgClass> scalar = layout.scalars[index]) {
      // When nothing was read the reader has not moved, so load below starts at the same value and
      // makes any refusal. A read without a value is different: the object could not be made and
      // its exception is set.
      const PlainRead plain = read_plain_scalar(*scalar, reader);
      if (plain.read) {
        if (plain.value == nullptr) return python_fault();
        slots.set(index, plain.value);
        continue;
      }
    }
    SchemaResult<PyRef> value = load(node.fields[index].child, reader);
    if (!value.ok()) {
      SchemaFault fault = std::move(value).error();
      // Each enclosing dataclass adds its own field name as the fault passes through, so the
      // message ends up naming the path to the value. Python exceptions keep their own text.
      if (fault.is_schema()) {
        fault.message = prefix_error(node.fields[index].name, std::move(fault.message));
      }
      return fail(std::move(fault));
    }
    slots.set(index, std::move(value).value().release());
  }
  // The slots still own the values during this call and release them afterwards; the view only
  // lends them.
  return build_dataclass(schema_, row, slots.view());
}

SchemaResult<std::optional<std::string_view>> Reader::peek_tagged(MsgReader& reader) {
  using Name = std::optional<std::string_view>;
  // Everything is tried on a copy, and the reader is set forward only for an array of exactly a
  // str and a map. It then stands at the map, ready for load_fields. An empty name means another
  // shape, with the reader still at the start.
  MsgReader copy = reader;
  QUORL_ASSIGN_OR_RETURN(MsgClass cls, payload(copy.peek_kind()));
  if (cls != MsgClass::Array) return Name();
  QUORL_ASSIGN_OR_RETURN(uint32_t count, payload(copy.read_array_len()));
  if (count != 2) return Name();
  QUORL_ASSIGN_OR_RETURN(MsgClass first, payload(copy.peek_kind()));
  if (first != MsgClass::Str) return Name();
  QUORL_ASSIGN_OR_RETURN(std::string_view name, payload(copy.read_str()));
  QUORL_ASSIGN_OR_RETURN(MsgClass second, payload(copy.peek_kind()));
  if (second != MsgClass::Map) return Name();
  reader = copy;
  return Name(name);
}

SchemaResult<PyRef> Reader::load_tagged(NodeIndex row, MsgClass cls, MsgReader& reader) {
  const DataclassNode& node = dataclass_at(schema_, row);
  // The head in the writer's form, 0x92 and the name as the writer writes
  // it, is matched by its bytes.
  MsgReader after_head = reader;
  if (after_head.try_read_marker(0x92) &&
      after_head.skip_exact(as_bytes(schema_.layout(row).tag))) {
    MsgResult<MsgClass> fields = after_head.peek_kind();
    // The reader takes over the position only when a map follows. Otherwise it still stands at the
    // head, and peek_tagged below starts from there and finds the words for the refusal.
    if (fields.ok() && *fields == MsgClass::Map) {
      reader = after_head;
      return load_fields(row, reader);
    }
  }
  QUORL_ASSIGN_OR_RETURN(std::optional<std::string_view> name, peek_tagged(reader));
  if (!name) return expected_class(node.name, cls);
  if (*name != node.name) return expected_list(node.name);
  return load_fields(row, reader);
}

SchemaResult<PyRef> Reader::load_union(const UnionNode& node, MsgClass cls, MsgReader& reader) {
  if (!node.dataclasses.empty()) {
    // The tagged form is tried before the masks, since its array could also fit the mask of
    // another alternative that starts with an array.
    QUORL_ASSIGN_OR_RETURN(std::optional<std::string_view> name, peek_tagged(reader));
    if (name) {
      for (const NamedAlternative& alternative : node.dataclasses) {
        if (alternative.name != *name) continue;
        if (!std::holds_alternative<DataclassNode>(schema_.ir.nodes[alternative.child])) continue;
        // Goes to load_fields and not to load: peek_tagged has already read the name, and the
        // reader stands at the field map.
        return load_fields(alternative.child, reader);
      }
      return schema_fault("unknown alternative {}", *name);
    }
  }
  for (NodeIndex alternative : node.alternatives) {
    // The first alternative whose mask holds the class is taken for good: if it then refuses the
    // value, its fault is returned and no later one is tried.
    if (schema_.ir.masks[alternative] & class_bit(cls)) return load(alternative, reader);
  }
  return schema_fault("{} is not an alternative of the union", kUnionWords[static_cast<size_t>(cls)]);
}

// Reads nil as a ref without a target, ["e", actor, key] as an entity, and ["r", address or nil,
// incarnation, id] as a request. The count includes the form's letter, hence 3 and 4. `messages`
// is the row stored in the ref for what is sent to it.
SchemaResult<PyRef> Reader::load_ref(NodeIndex messages, MsgClass cls, MsgReader& reader) {
  std::optional<RequestRef> target;
  if (cls == MsgClass::Nil) {
    QUORL_TRY(payload(reader.read_nil()));
  } else if (cls == MsgClass::Array) {
    QUORL_ASSIGN_OR_RETURN(uint32_t count, payload(reader.read_array_len()));
    QUORL_ASSIGN_OR_RETURN(std::string_view form, payload(reader.read_str()));
    if (form == "e" && count == 3) {
      EntityRef entity;
      QUORL_ASSIGN_OR_RETURN(entity.actor, payload(reader.read_string()));
      QUORL_ASSIGN_OR_RETURN(entity.key, payload(reader.read_string()));
      target = std::move(entity);
    } else if (form == "r" && count == 4) {
      RequestTarget request;
      QUORL_ASSIGN_OR_RETURN(MsgClass address, payload(reader.peek_kind()));
      if (address == MsgClass::Str) {
        QUORL_ASSIGN_OR_RETURN(request.node.address, payload(reader.read_string()));
      } else if (address == MsgClass::Nil) {
        QUORL_TRY(payload(reader.read_nil()));
      } else {
        return expected_list("ref");
      }
      QUORL_ASSIGN_OR_RETURN(ByteView incarnation, payload(reader.read_bin()));
      // The incarnation is copied into an array of fixed size, so another length has to be refused
      // before std::copy runs.
      if (incarnation.size() != request.node.incarnation.size()) return expected_list("ref");
      std::copy(incarnation.begin(), incarnation.end(), request.node.incarnation.begin());
      QUORL_ASSIGN_OR_RETURN(MsgInt id, payload(reader.read_int()));
      if (!id.is_signed && id.value > kInt64Max) return expected_list("ref");
      request.id = id.signed_value();
      target = std::move(request);
    } else {
      return expected_list("ref");
    }
  } else {
    return expected_class("ref", cls);
  }
  return from_py(create_ref_object(RefRecord{std::move(target),
                                             PyRef::borrow(context_.schema_object),
                                             context_.system, messages}));
}

// cls(**{name: value of each field that has one}).
SchemaResult<PyRef> call_with_keywords(PyObject* cls, const DataclassLayout& layout,
                                       std::span<PyObject* const> slots) {
  const size_t count = slots.size();
  // Room for 16 arguments and the free entry that the call flag promises in front of them; a class
  // with more fields uses the vector.
  std::array<PyObject*, 17> inline_args;
  std::vector<PyObject*> heap_args;
  PyObject** args = inline_args.data();
  if (count + 1 > inline_args.size()) {
    heap_args.resize(count + 1);
    args = heap_args.data();
  }
  size_t present = 0;
  for (PyObject* slot : slots) {
    // Values move up over the gaps, and the names below must do the same. With fields a, b, c and
    // no value for b, args holds a and c from index 1 on and keywords is ("a", "c"). The arguments
    // are borrowed from the slots.
    if (slot != nullptr) args[1 + present++] = slot;
  }
  PyRef keywords;
  if (present == count) {
    // With a value for every field the tuple of all names serves as it is, so the common case
    // builds no tuple.
    keywords = layout.all_names.clone();
  } else {
    QUORL_ASSIGN_OR_RETURN(keywords, checked_call(PyTuple_New(static_cast<Py_ssize_t>(present))));
    Py_ssize_t next = 0;
    for (size_t i = 0; i < count; ++i) {
      if (slots[i] == nullptr) continue;
      PyTuple_SetItem(keywords.get(), next++, layout.names[i].clone().release());
    }
  }
  return checked_call(
      PyObject_Vectorcall(cls, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.get()));
}

}  // namespace

// Reads one value and leaves the reader after it, without asking whether bytes remain;
// decode_with_schema adds that test for a payload that must hold a single value.
SchemaResult<PyRef> load_value(ReadContext& context, NodeIndex row, MsgReader& reader) {
  return Reader(context).load(row, reader);
}

SchemaResult<PyRef> decode_with_schema(PyObject* schema_object, NodeIndex row, ByteView payload,
                                       const std::shared_ptr<SystemRecord>& system) {
  ReadContext context(schema_object, *compiled_schema_of(schema_object), system);
  MsgReader reader(payload);
  QUORL_ASSIGN_OR_RETURN(PyRef value, load_value(context, row, reader));
  // Bytes after the value make the whole payload invalid, even though the value itself was read.
  // The parameter `payload` hides the helper of that name here, so the fault is made directly.
  if (!reader.at_end()) return payload_fault(PayloadError::trailing());
  return value;
}

SchemaResult<PyRef> build_dataclass(const CompiledSchema& schema, NodeIndex row,
                                    std::span<PyObject* const> slots) {
  const DataclassNode& node = dataclass_at(schema, row);
  for (size_t i = 0; i < node.fields.size(); ++i) {
    // Checked for both ways of making the instance, so a missing mandatory field gets the same
    // message from either and is found before any object is made. A field that is not mandatory
    // may stay NULL and gets its default.
    if (slots[i] == nullptr && node.fields[i].mandatory) {
      return schema_fault("{}.{} is missing", node.name, node.fields[i].name);
    }
  }
  const DataclassLayout& layout = schema.layout(row);
  PyObject* cls = schema.class_at(node.class_index);
  // `slots` has one entry per field in declaration order, the order of layout.names, which both
  // ways rely on to pair names with values.
  if (layout.direct_init) return init_directly(*layout.direct_init, cls, layout.names, slots);
  return call_with_keywords(cls, layout, slots);
}

}  // namespace quorl::py
