// `actor`, which defines actor types, and `nobody`, the ref that reaches
// nobody.
#include "core/actor/actor_options.h"
#include "py/binding/arguments.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/schema/schema_object.h"
#include "py/system/module_functions.h"
#include "py/system/options.h"
#include "py/system/ref.h"
#include "py/types/actor_type.h"

namespace quorl::py {
namespace {

// Each value indexes BoundArguments, and nothing but position ties it to kActorParameters, so both
// lists must keep the same order. A parameter added to one alone would make later options read
// their neighbour's argument.
enum ActorArgument {
  kBody,
  kInitial,
  kPinned,
  kReplicas,
  kWrite,
  kMailbox,
  kOnFull,
  kIdleAfter,
  kAskTimeout,
  kWriteTimeout,
  kBackoff,
  kDurable,
};

constexpr Parameter kActorParameters[] = {
    {"body", kPositionalOnly},        {"initial", kKeywordOnly},     {"pinned", kKeywordOnly},
    {"replicas", kKeywordOnly},       {"write", kKeywordOnly},       {"mailbox", kKeywordOnly},
    {"on_full", kKeywordOnly},        {"idle_after", kKeywordOnly},  {"ask_timeout", kKeywordOnly},
    {"write_timeout", kKeywordOnly},  {"backoff", kKeywordOnly},     {"durable", kKeywordOnly},
};
constexpr Signature kActorSignature{"actor", kActorParameters};

// The caller has already run check_text, which matters because PyUnicode_CompareWithASCIIString
// needs a str object.
PyResult<OnFull> on_full_option(PyObject* text) {
  if (PyUnicode_CompareWithASCIIString(text, "refuse") == 0) return OnFull::kRefuse;
  if (PyUnicode_CompareWithASCIIString(text, "wait") == 0) return OnFull::kWait;
  QUORL_ASSIGN_OR_RETURN(std::string shown, quoted(text));
  return raise_error(PyExc_ValueError, "on_full is {}, not one of 'refuse', 'wait'", shown);
}

// Null stands for both an absent argument and None, since the caller passes unless_none. Unknown
// text is a ValueError, another type a TypeError.
PyResult<DurableMode> durable_option(PyObject* value) {
  if (value == nullptr) return DurableMode::none();
  if (PyUnicode_Check(value)) {
    if (PyUnicode_CompareWithASCIIString(value, "write") == 0) return DurableMode::every_write();
    QUORL_ASSIGN_OR_RETURN(std::string shown, quoted(value));
    return raise_error(PyExc_ValueError, "durable is {}, not 'write', a timedelta or None", shown);
  }
  // Tested before duration_option so that the error for a wrong type can also mention 'write' and
  // None.
  QUORL_ASSIGN_OR_RETURN(bool is_duration, is_timedelta(value));
  if (!is_duration) {
    QUORL_ASSIGN_OR_RETURN(std::string shown, str_text(value));
    return raise_error(PyExc_TypeError, "durable is {}, not 'write', a timedelta or None", shown);
  }
  QUORL_ASSIGN_OR_RETURN(Duration after, duration_option("durable", value));
  return DurableMode::after(after);
}

// The options of `actor(...)`, read and checked one by one in the order of
// its parameters; options compared with each other are checked when the
// type is defined.
PyResult<ActorOptions> actor_options(const BoundArguments& bound) {
  ActorOptions options;
  if (PyObject* pinned = bound[kPinned]) {
    QUORL_ASSIGN_OR_RETURN(options.pinned, read_bool("pinned", pinned));
  }
  // Held apart from `options` because its default depends on `pinned`, and an absent count must
  // stay distinct from a given 0.
  std::optional<uint64_t> replicas;
  if (PyObject* value = bound.unless_none(kReplicas)) {
    QUORL_ASSIGN_OR_RETURN(replicas, read_u64("replicas", value));
  }
  // `write` and `on_full` are read without unless_none, so an explicit None goes to check_text
  // instead of choosing the default. Only their type is checked in parameter order; their values
  // are parsed after `mailbox`, so a mailbox that read_u64 refuses is reported ahead of
  // on_full="block".
  PyObject* write = bound[kWrite];
  if (write != nullptr) QUORL_TRY(check_text("write", write));
  if (PyObject* value = bound.unless_none(kMailbox)) {
    QUORL_ASSIGN_OR_RETURN(options.mailbox, read_u64("mailbox", value));
  }
  PyObject* on_full = bound[kOnFull];
  if (on_full != nullptr) QUORL_TRY(check_text("on_full", on_full));
  if (write != nullptr) {
    QUORL_ASSIGN_OR_RETURN(options.write, write_level_option(write));
  }
  if (on_full != nullptr) {
    QUORL_ASSIGN_OR_RETURN(options.on_full, on_full_option(on_full));
  }
  // Paired by index with `fields` below: a duration added here needs its field at the same place
  // there, as the loop is bounded by this array alone.
  const std::pair<ActorArgument, const char*> durations[] = {
      {kIdleAfter, "idle_after"}, {kAskTimeout, "ask_timeout"}, {kWriteTimeout, "write_timeout"}};
  std::optional<Duration>* fields[] = {&options.idle_after, &options.ask_timeout,
                                       &options.write_timeout};
  for (size_t i = 0; i < std::size(durations); ++i) {
    if (PyObject* value = bound.unless_none(durations[i].first)) {
      QUORL_ASSIGN_OR_RETURN(*fields[i], duration_option(durations[i].second, value));
    }
  }
  if (PyObject* value = bound.unless_none(kBackoff)) {
    QUORL_ASSIGN_OR_RETURN(options.backoff, backoff_option(value));
  }
  QUORL_ASSIGN_OR_RETURN(options.durable, durable_option(bound.unless_none(kDurable)));
  // With no count given, a pinned type gets 1 and any other gets 3. A given count is kept as it
  // is: replicas=0, or pinned=True with replicas=3, passes here and is refused by check_replicas.
  options.replicas = replicas.value_or(options.pinned ? 1 : 3);
  return options;
}

// Serves both `@actor` and `@actor(...)`: with a body it defines and wraps the type at once,
// without one it returns a decorator that carries the options.
PyResult<PyRef> actor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kActorSignature, args, nargs, kwnames, bound));
  // Not unless_none: initial=None makes None the initial state, while leaving it out gives an
  // empty ref, meaning no default.
  PyRef initial = PyRef::borrow(bound[kInitial]);
  QUORL_ASSIGN_OR_RETURN(ActorOptions options, actor_options(bound));
  PyObject* body = bound.unless_none(kBody);
  if (body == nullptr) return create_decorator_object(options, std::move(initial));
  QUORL_ASSIGN_OR_RETURN(std::shared_ptr<const ActorType> type,
                         define_actor_type(body, options, std::move(initial)));
  return wrap_actor_type(std::move(type));
}

// The ref of nobody holds the schema of None for the messages it drops.
// Each call makes a new ref, all of them over one schema: an ask's message
// often carries the ref as its `reply_to`, and compiling the schema each
// time cost more than the ask. The schema is made under the interpreter
// lock and kept for the life of the process (the module loads in one
// interpreter).
PyResult<PyRef> nobody(PyObject*, PyObject*) {
  static PyObject* none_schema = nullptr;
  static NodeIndex messages = 0;
  if (none_schema == nullptr) {
    QUORL_ASSIGN_OR_RETURN(CompiledSchema schema,
                           raise_on_fault(compile_schema(Py_None, false)));
    // Read before `schema` is moved into the schema object.
    const NodeIndex root = schema.ir.message_root;
    QUORL_ASSIGN_OR_RETURN(PyRef made, create_schema_object(std::move(schema)));
    // Checked again because another call may have filled both statics if the interpreter lock
    // changed hands during the compile. The first result stays and this one is dropped, so
    // `messages` always belongs to the schema kept.
    if (none_schema == nullptr) {
      messages = root;
      none_schema = made.release();
    }
  }
  return create_ref_object(
      RefRecord{std::nullopt, PyRef::borrow(none_schema), nullptr, messages});
}

}  // namespace

// Python takes the signature shown by inspect from the docstring's text before `--`. The defaults
// there are only text, so a change in actor_options must be repeated here.
PyMethodDef actor_function = {
    "actor",
    method(entry<&actor>),
    METH_FASTCALL | METH_KEYWORDS,
    "actor(body=None, /, *, initial=..., pinned=False, replicas=None, write=\"majority\", "
    "mailbox=None, on_full=\"refuse\", idle_after=None, ask_timeout=None, write_timeout=None, "
    "backoff=None, durable=None)\n--\n\nDefine an actor type from its body.\n\nThe type is named "
    "after where its body lives, `module:qualname`. That is what nodes tell each other, and how "
    "a\nnode that never used the type finds it: every member of a cluster runs the same code.",
};

PyMethodDef nobody_function = {
    "nobody",
    method(entry<&nobody>),
    METH_NOARGS,
    "nobody()\n--\n\nThe ref that reaches nobody, which is the `reply_to` of an `Askable` that "
    "no `ask` sent.",
};

}  // namespace quorl::py
