// `replicas`, the test hook that tells which nodes keep a key.
//
// It builds the ring of the nodes it is given, with the points every node
// computes, so a test can say which node owns a key without asking one.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/placement/ring_point.h"
#include "py/binding/arguments.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/system/module_functions.h"
#include "py/system/node_values.h"

namespace quorl::py {
namespace {

// The points a node holds on every ring.
constexpr size_t kPointsPerNode = 128;

// An item of `nodes` as a node identity: its `incarnation.bytes` and its
// `address` (None or a str).
PyResult<NodeId> node_of(PyObject* item) {
  QUORL_ASSIGN_OR_RETURN(PyRef incarnation, attribute(item, "incarnation"));
  QUORL_ASSIGN_OR_RETURN(PyRef raw, attribute(incarnation.get(), "bytes"));
  QUORL_ASSIGN_OR_RETURN(Bytes content, read_bytes("incarnation.bytes", raw.get()));
  QUORL_ASSIGN_OR_RETURN(PyRef address, attribute(item, "address"));
  NodeId node;
  if (address.get() != Py_None) {
    QUORL_ASSIGN_OR_RETURN(std::string text, read_text("address", address.get()));
    node.address = std::move(text);
  }
  if (content.size() != node.incarnation.size()) {
    return raise_error(PyExc_ValueError, "an incarnation is sixteen bytes");
  }
  std::memcpy(node.incarnation.data(), content.data(), content.size());
  return node;
}

// The first `count` distinct nodes met from the key's point on, around the
// ring of `nodes`; equal points are ordered by the nodes' places in the list.
std::vector<NodeId> ring_replicas(const std::vector<NodeId>& nodes, Point key, size_t count) {
  std::vector<std::pair<Point, size_t>> ring;
  ring.reserve(nodes.size() * kPointsPerNode);
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (Point point : node_points(nodes[i], kPointsPerNode)) ring.emplace_back(point, i);
  }
  std::stable_sort(ring.begin(), ring.end());
  std::vector<NodeId> taken;
  const size_t wanted = std::min(count, nodes.size());
  if (ring.empty() || wanted == 0) return taken;
  const size_t start = static_cast<size_t>(
      std::lower_bound(ring.begin(), ring.end(), std::pair<Point, size_t>(key, 0)) - ring.begin());
  for (size_t step = 0; step < ring.size() && taken.size() < wanted; ++step) {
    const NodeId& node = nodes[ring[(start + step) % ring.size()].second];
    if (std::find(taken.begin(), taken.end(), node) == taken.end()) taken.push_back(node);
  }
  return taken;
}

constexpr Parameter kReplicasParameters[] = {
    {"actor", kPositionalOrKeyword, kRequired},
    {"key", kPositionalOrKeyword, kRequired},
    {"nodes", kPositionalOrKeyword, kRequired},
    {"count", kPositionalOrKeyword, kRequired},
};
constexpr Signature kReplicasSignature{"replicas", kReplicasParameters};

PyResult<PyRef> replicas(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kReplicasSignature, args, nargs, kwnames, bound));
  QUORL_ASSIGN_OR_RETURN(std::string actor, read_text("actor", bound[0]));
  QUORL_ASSIGN_OR_RETURN(std::string key, read_text("key", bound[1]));
  QUORL_ASSIGN_OR_RETURN(uint64_t count, read_u64("count", bound[3]));
  QUORL_ASSIGN_OR_RETURN(PyRef iterator, checked(PyObject_GetIter(bound[2])));
  std::vector<NodeId> nodes;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    QUORL_ASSIGN_OR_RETURN(NodeId node, node_of(item.get()));
    nodes.push_back(std::move(node));
  }
  if (PyErr_Occurred()) return raised();
  std::vector<NodeId> taken = ring_replicas(nodes, key_point(actor, key), count);
  QUORL_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(0)));
  for (const NodeId& node : taken) {
    QUORL_ASSIGN_OR_RETURN(PyRef value, make_node_id(node));
    QUORL_TRY(checked_status(PyList_Append(list.get(), value.get())));
  }
  return list;
}

}  // namespace

PyMethodDef replicas_function = {
    "replicas",
    method(entry<&replicas>),
    METH_FASTCALL | METH_KEYWORDS,
    "replicas(actor, key, nodes, count)\n--\n\nThe nodes that keep `key` among `nodes`, the "
    "first being the one the ring gives it to.\n\nA test hook, not part of the API: it is how a "
    "test says which node to take away.",
};

}  // namespace quorl::py
