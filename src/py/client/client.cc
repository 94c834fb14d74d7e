// Client: sends to the actors of a cluster through a node of its own that
// hosts no key, has no address and never joins the membership.
//
// Construction reads and checks every keyword into the node's configuration
// and the client's SystemRecord; it needs no loop and starts nothing. The
// node starts when the client is entered and is aborted, never drained,
// when it is left.
#include <memory>

#include "node/runtime/node_config.h"
#include "py/binding/arguments.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/binding/generic_alias.h"
#include "py/bridge/runtime.h"
#include "py/cluster/cluster_options.h"
#include "py/system/module_types.h"
#include "py/system/options.h"
#include "py/system/system_handle.h"
#include "py/system/system_lifecycle.h"
#include "py/system/system_methods.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

struct ClientRecord {
  NodeConfig config;
  std::shared_ptr<SystemRecord> system;
  PyRef handle;       // the record's SystemHandle
  PyRef address_map;  // empty when not given
};

ClientRecord& client(PyObject* self) { return record_of<ClientRecord>(self); }

enum ClientArgument {
  kSeeds,
  kName,
  kTls,
  kCompression,
  kAddressMap,
  kLimits,
  kAskTimeout,
  kSyncEvery,
  kObserver,
  kRuntime,
};

constexpr Parameter kClientParameters[] = {
    {"seeds", kKeywordOnly, kRequired}, {"name", kKeywordOnly},        {"tls", kKeywordOnly},
    {"compression", kKeywordOnly},      {"address_map", kKeywordOnly}, {"limits", kKeywordOnly},
    {"ask_timeout", kKeywordOnly},      {"sync_every", kKeywordOnly},  {"observer", kKeywordOnly},
    {"runtime", kKeywordOnly},
};
constexpr Signature kClientSignature{"Client", kClientParameters, kCollectsExtra};

// The package's option object, or the one its class makes without
// arguments for None.
PyResult<PyRef> option_object(const BoundArguments& bound, size_t argument, const char* class_name) {
  if (PyObject* given = bound.unless_none(argument)) return PyRef::borrow(given);
  QUORL_ASSIGN_OR_RETURN(PyRef option_class, import_attribute("quorl", class_name));
  return checked(PyObject_CallNoArgs(option_class.get()));
}

// The client's node: no listener, the given seeds and options, the fixed
// membership timings of a client.
PyResult<NodeConfig> client_node_config(const BoundArguments& bound) {
  NodeConfig config = NodeConfig::make("");
  QUORL_ASSIGN_OR_RETURN(config.seeds, text_list("seeds", bound[kSeeds]));
  if (PyObject* name = bound[kName]) {
    QUORL_ASSIGN_OR_RETURN(config.name, read_text("name", name));
  }
  return config;
}

PyResult<PyRef> client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kClientSignature, args, kwargs, bound));
  if (bound.extra_count() > 0) {
    QUORL_ASSIGN_OR_RETURN(PyTypeObject * base, client_type.get());
    QUORL_TRY(warn_positionals_ignored(type, base, "Client", bound.extra(0), bound.extra_count()));
  }
  QUORL_ASSIGN_OR_RETURN(NodeConfig config, client_node_config(bound));
  std::shared_ptr<WorkerPool> runtime;
  if (PyObject* given = bound.unless_none(kRuntime)) {
    QUORL_ASSIGN_OR_RETURN(runtime, runtime_pool("runtime", given));
  }
  if (config.seeds.empty()) {
    return raise_error(PyExc_ValueError,
                       "seeds is empty, and a client reaches a cluster only through a seed");
  }
  QUORL_TRY(check_addresses("seeds", config.seeds));
  QUORL_ASSIGN_OR_RETURN(PyRef compression, option_object(bound, kCompression, "Compression"));
  QUORL_ASSIGN_OR_RETURN(PyRef limits, option_object(bound, kLimits, "Limits"));
  MembershipTimings& timings = config.membership;
  timings.anti_entropy = Duration{5, 0};
  if (PyObject* given = bound.unless_none(kSyncEvery)) {
    QUORL_ASSIGN_OR_RETURN(timings.anti_entropy, period_option("sync_every", given));
  }
  PyObject* tls = bound.unless_none(kTls);
  QUORL_ASSIGN_OR_RETURN(config.tls, tls_option(tls != nullptr ? tls : Py_None));
  QUORL_ASSIGN_OR_RETURN(config.codecs, compression_option(compression.get()));
  QUORL_ASSIGN_OR_RETURN(PyRef min_bytes, attribute(compression.get(), "min_bytes"));
  QUORL_ASSIGN_OR_RETURN(config.min_bytes, read_u64("compression.min_bytes", min_bytes.get()));
  QUORL_ASSIGN_OR_RETURN(config.limits, limits_option(limits.get()));

  SystemOptions options{Duration{}, Duration{10, 0}, Duration{}, Duration{}, SystemOptions{}.backoff};
  if (PyObject* given = bound.unless_none(kAskTimeout)) {
    QUORL_ASSIGN_OR_RETURN(options.ask_timeout, duration_option("ask_timeout", given));
  }
  QUORL_ASSIGN_OR_RETURN(Incarnation incarnation, new_incarnation());
  QUORL_ASSIGN_OR_RETURN(PyRef observer, observer_option(bound[kObserver]));
  auto system = std::make_shared<SystemRecord>(options, NodeId{std::nullopt, incarnation},
                                               std::move(observer), PyRef(), std::move(runtime));
  system->set_client();
  QUORL_ASSIGN_OR_RETURN(PyRef handle, system_handle(system));
  return allocate(type, ClientRecord{std::move(config), std::move(system), std::move(handle),
                                     PyRef::borrow(bound.unless_none(kAddressMap))});
}

// Subclasses may take arguments of their own in __init__: the base takes
// any and does nothing.
PyStatus client_init(PyObject*, PyObject*, PyObject*) { return {}; }

// The shared record's own references are its handle's to report.
int client_traverse(PyObject* self, visitproc visit, void* arg) {
  ClientRecord& record = client(self);
  return visit_all(self, visit, arg, {record.address_map.get(), record.handle.get()});
}

PyStatus client_clear(PyObject* self) {
  ClientRecord& record = client(self);
  record.address_map.reset();
  record.handle.reset();
  return {};
}

PyResult<PyRef> client_aenter(PyObject* self, PyObject*) {
  ClientRecord& record = client(self);
  return enter_client(record.system, self, record.config, record.address_map.get());
}

constexpr Signature kExitSignature{"__aexit__", {}, kCollectsExtra};

// A client leaves the same way whatever ended its block: its node is
// aborted, with nothing to drain and no leave to announce.
PyResult<PyRef> client_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kExitSignature, args, nargs, kwnames, bound));
  return exit_system(client(self).system, true);
}

PyGetSetDef client_getters[] = {
    {"node", entry<&system_node<ClientRecord>>, nullptr, nullptr, nullptr},
    {"members", entry<&system_members<ClientRecord>>, nullptr, kMembersDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef client_methods[] = {
    {"ref", method(entry<&system_ref<ClientRecord>>), METH_FASTCALL | METH_KEYWORDS, kRefDoc},
    {"placement", method(entry<&system_placement<ClientRecord>>), METH_FASTCALL | METH_KEYWORDS,
     kPlacementDoc},
    {"_schema", method(entry<&system_schema>), METH_O, kSchemaDoc},
    {"_encode", method(entry<&system_encode>), METH_FASTCALL | METH_KEYWORDS, kEncodeDoc},
    {"_decode", method(entry<&system_decode<ClientRecord>>), METH_FASTCALL | METH_KEYWORDS,
     kDecodeDoc},
    {"_resolve", method(entry<&system_resolve<ClientRecord>>), METH_O, kResolveDoc},
    class_getitem_method(),
    {"stats", method(entry<&system_stats<ClientRecord>>), METH_NOARGS, kStatsDoc},
    {"__aenter__", method(entry<&client_aenter>), METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", method(entry<&client_aexit>), METH_FASTCALL | METH_KEYWORDS,
     "__aexit__($self, *_exc)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot client_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "Client(*_extra, seeds, name=\"quorl\", tls=None, compression=None, address_map=None, "
         "limits=None, ask_timeout=None, sync_every=None, observer=None, runtime=None)\n--\n\n"
         "Sends messages to the actors of a cluster, without hosting keys or joining the "
         "membership.\n\n`__aenter__` returns after the first member table is received from a "
         "seed.")},
    {Py_tp_new, slot(entry<&client_new>)},
    {Py_tp_init, slot(entry<&client_init>)},
    {Py_tp_dealloc, slot(entry<&dealloc_native<ClientRecord>>)},
    {Py_tp_traverse, slot(&client_traverse)},
    {Py_tp_clear, slot(entry<&client_clear>)},
    {Py_tp_methods, client_methods},
    {Py_tp_getset, client_getters},
    {0, nullptr},
};

PyType_Spec client_spec = {
    "quorl._quorl.Client",
    sizeof(NativeObject<ClientRecord>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    client_slots,
};

}  // namespace

TypeCell client_type(client_spec);

}  // namespace quorl::py
