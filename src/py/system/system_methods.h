// The methods and properties ActorSystem and Client share: each works on
// the SystemRecord of the object it is called on, whatever the class.
//
// `Record` is the native record of the class; it holds the system as
// `system`. A class lists the entries it shares in its own tables:
//
//   {"ref", method(entry<&system_ref<ClientRecord>>), METH_FASTCALL | METH_KEYWORDS, kRefDoc},
#pragma once

#include <memory>

#include "py/binding/arguments.h"
#include "py/binding/native_type.h"
#include "py/schema/schema_hooks.h"
#include "py/system/key_calls.h"
#include "py/system/stats.h"
#include "py/system/system_record.h"
#include "py/system/system_views.h"
#include "py/types/type_table.h"

namespace quorl::py {

// The order here gives the slot numbers system_ref reads: 0 actor, 1 key, 2 initial, 3 at. A
// parameter put in between shifts those after it, and the indices there have to follow.
inline constexpr Parameter kRefParameters[] = {{"actor", kPositionalOnly, kRequired},
                                               {"key", kPositionalOnly, kRequired},
                                               {"initial", kKeywordOnly},
                                               {"at", kKeywordOnly}};
inline constexpr Signature kRefSignature{"ref", kRefParameters};
// CPython takes the text before `--` as the signature that inspect shows and leaves the rest as
// `__doc__`. Nothing ties that line to kRefParameters, so the two are kept in step by hand.
inline constexpr char kRefDoc[] =
    "ref($self, actor, key, /, *, initial=None, at=None)\n--\n\nReference to the entity "
    "`(actor, key)`, wherever it is placed, or on the node `at` names for a pinned\ntype. It "
    "creates the key if it has to, and activates it.";

// The fast call passes `nargs` positional values in `args` with the keyword values right behind
// them, named in order by `kwnames`. `ref(A, "k", at=n)` comes with nargs 2, three values and the
// names ("at",), and binding puts them in slots 0, 1 and 3.
template <class Record>
PyResult<PyRef> system_ref(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kRefSignature, args, nargs, kwnames, bound));
  // make_ref gets the shared pointer and not a bare reference, so what it builds can share
  // ownership of the system. An explicit None for `initial` or `at` counts as leaving it out, as
  // the defaults in the docstring say.
  return make_ref(record_of<Record>(self).system, bound[0], bound[1], bound.unless_none(2),
                  bound.unless_none(3));
}

// There is no `initial` here, so `at` is slot 2, not slot 3 as in kRefParameters.
inline constexpr Parameter kPlacementParameters[] = {{"actor", kPositionalOnly, kRequired},
                                                     {"key", kPositionalOnly, kRequired},
                                                     {"at", kKeywordOnly}};
inline constexpr Signature kPlacementSignature{"placement", kPlacementParameters};
inline constexpr char kPlacementDoc[] =
    "placement($self, actor, key, /, *, at=None)\n--\n\nWhere the key a ref of `actor` goes "
    "to is, as this sees it: the owner a message to it is sent to, and\nthe nodes that keep "
    "it.";

template <class Record>
PyResult<PyRef> system_placement(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kPlacementSignature, args, nargs, kwnames, bound));
  return placement_of(record_of<Record>(self).system, bound[0], bound[1], bound.unless_none(2));
}

inline constexpr char kSchemaDoc[] =
    "_schema($self, annotation)\n--\n\n`annotation` compiled in the canonical order a stored "
    "value is compared in.";

// No template on the record: the hook is given the annotation alone, so one function serves
// whichever class lists it. With a single positional argument it needs no signature table either.
inline PyResult<PyRef> system_schema(PyObject*, PyObject* annotation) {
  return schema_hook(annotation);
}

// Both may be passed by position or by name, so `_encode(s, v)` and `_encode(value=v, schema=s)`
// fill slots 0 and 1 alike.
inline constexpr Parameter kEncodeParameters[] = {{"schema", kPositionalOrKeyword, kRequired},
                                                  {"value", kPositionalOrKeyword, kRequired}};
inline constexpr Signature kEncodeSignature{"_encode", kEncodeParameters};
inline constexpr char kEncodeDoc[] =
    "_encode($self, schema, value)\n--\n\n`value` as the bytes a collection stores: the value "
    "in the canonical order its schema was compiled in.";

// Ignores the object it is called on: unlike decoding, which binds refs to a system, encoding
// works from the schema and the value alone.
inline PyResult<PyRef> system_encode(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kEncodeSignature, args, nargs, kwnames, bound));
  return encode_hook(bound[0], bound[1]);
}

inline constexpr Parameter kDecodeParameters[] = {{"schema", kPositionalOrKeyword, kRequired},
                                                  {"data", kPositionalOrKeyword, kRequired}};
inline constexpr Signature kDecodeSignature{"_decode", kDecodeParameters};
inline constexpr char kDecodeDoc[] =
    "_decode($self, schema, data)\n--\n\nThe value `data` holds, with every ref in it bound to "
    "the node of this system or client.";

template <class Record>
PyResult<PyRef> system_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kDecodeSignature, args, nargs, kwnames, bound));
  // The system goes along because the refs inside the decoded value are bound to it.
  return decode_hook(record_of<Record>(self).system, bound[0], bound[1]);
}

inline constexpr char kResolveDoc[] =
    "_resolve($self, name)\n--\n\nThe type called `name`, imported from where it lives. Nothing "
    "when this process does not have it.\n\nA test hook, not part of the API: it is how a test "
    "sees what a node finds when a name reaches it.";

// The type called `name`, imported from where it lives, or None.
template <class Record>
PyResult<PyRef> system_resolve(PyObject* self, PyObject* name) {
  QUORL_ASSIGN_OR_RETURN(std::string text, read_text("name", name));
  SystemRecord& system = *record_of<Record>(self).system;
  // Resolving comes first and finding second: the lookup fetches the type object only after the
  // name has been resolved.
  if (!resolve_actor_type(system, text)) return PyRef::borrow(Py_None);
  PyRef found = find_actor_type(system, text);
  // An empty reference becomes None, since a method that returns NULL to Python without an
  // exception set makes the interpreter raise SystemError.
  return found ? std::move(found) : PyRef::borrow(Py_None);
}

// The unused second parameter is what a method without arguments is passed. The record goes on by
// reference: `self`, alive for the whole call, holds the shared pointer to it.
template <class Record>
PyResult<PyRef> system_stats(PyObject* self, PyObject*) {
  return build_stats(*record_of<Record>(self).system);
}

// Has the shape of a property getter, whose second parameter is the closure of its table entry,
// unused here. Nothing is kept between reads: each one asks the record again.
template <class Record>
PyResult<PyRef> system_node(PyObject* self, void*) {
  return node_of(*record_of<Record>(self).system);
}

// The docstring of a property, so it lacks the signature line that those of the methods begin
// with.
inline constexpr char kMembersDoc[] =
    "The members of the cluster as this sees them: a node lists itself among them, and a "
    "client the members\nit last heard of.";

template <class Record>
PyResult<PyRef> system_members(PyObject* self, void*) {
  return list_members(*record_of<Record>(self).system);
}

}  // namespace quorl::py
