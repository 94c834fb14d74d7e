#include "py/types/type_table.h"

#include <fmt/format.h>

#include <optional>

#include "py/binding/conversions.h"
#include "py/bridge/node_log.h"
#include "py/system/module_types.h"

namespace quorl::py {
namespace {

using TypeEntry = TypeTable::Entry;

// Records the pair under the type's name, moving the name out of the failed
// ones; returns the pair it replaced, for the caller to release after the
// lock. Called with the table's lock held.
std::optional<TypeEntry> register_type(SystemRecord& system, TypeTable& table,
                                       const std::string& name, TypeEntry entry) {
  system.count_types_change();
  table.failed.erase(name);
  auto [found, inserted] = table.types.try_emplace(name);
  std::optional<TypeEntry> replaced;
  if (!inserted) replaced = std::move(found->second);
  found->second = std::move(entry);
  return replaced;
}

// Whether `text` is one or more identifiers joined by ".".
bool is_dotted_identifier(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    PyObject* word = PyUnicode_FromStringAndSize(part.data(), static_cast<Py_ssize_t>(part.size()));
    if (word == nullptr) {
      PyErr_Clear();
      return false;
    }
    const bool identifier = PyUnicode_IsIdentifier(word) == 1;
    Py_DECREF(word);
    if (!identifier) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The object `name` points at: its module imported, then each part of its
// qualname taken as an attribute; empty, with the error cleared, when any
// step fails.
PyRef import_named(std::string_view name) {
  const size_t colon = name.find(':');
  const std::string module(name.substr(0, colon));
  PyObject* reached = PyImport_ImportModule(module.c_str());
  const std::string_view qualname = name.substr(colon + 1);
  size_t start = 0;
  while (reached != nullptr) {
    const size_t dot = qualname.find('.', start);
    const std::string part(qualname.substr(start, dot == std::string_view::npos ? dot : dot - start));
    PyObject* next = PyObject_GetAttrString(reached, part.c_str());
    Py_DECREF(reached);
    reached = next;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (reached == nullptr) PyErr_Clear();
  return PyRef::steal(reached);
}

// Whether importing `module` would run again the file this program runs as
// __main__.
PyResult<bool> runs_as_main(std::string_view module) {
  QUORL_ASSIGN_OR_RETURN(PyRef check, import_attribute("quorl._main_module", "runs_as_main"));
  QUORL_ASSIGN_OR_RETURN(PyRef text, new_text(module));
  QUORL_ASSIGN_OR_RETURN(PyRef answer,
                         checked(PyObject_CallFunctionObjArgs(check.get(), text.get(), nullptr)));
  const int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return raised();
  return truth == 1;
}

// Whether the module of `name` is this program's own __main__ file, which
// it then says and the caller does not import: a second import would host
// a second, separate type beside the program's own "__main__:..." one, and
// a client that names the type after the module would never reach the keys
// the members' own code uses.
bool refuses_main_program(std::string_view name) {
  const size_t colon = name.find(':');
  const std::string_view module = name.substr(0, colon);
  PyResult<bool> main = runs_as_main(module);
  if (!main.ok()) PyErr_Clear();
  if (!main.ok() || !main.value()) return false;
  const std::string_view qualname = name.substr(colon + 1);
  const std::string line = fmt::format(
      "not importing {module} for the actor type {name}: this program runs {module} as __main__, "
      "where the type is __main__:{qualname}, and a second import would host a second, separate "
      "type. Members and clients must name a type alike: define it in a module that the program "
      "each of them runs imports, not in the file it runs",
      fmt::arg("module", module), fmt::arg("name", name), fmt::arg("qualname", qualname));
  if (!log_node_line(LogLevel::kWarning, line).ok()) PyErr_Clear();
  return true;
}

struct Imported {
  PyRef object;
  std::shared_ptr<const ActorType> type;
};

// The type `name` imports, when it is an actor type of exactly that name:
// one re-exported under another module or name does not count.
std::optional<Imported> import_type(std::string_view name) {
  if (!is_importable_name(name) || refuses_main_program(name)) return std::nullopt;
  PyRef object = import_named(name);
  if (!object) return std::nullopt;
  PyResult<std::shared_ptr<const ActorType>> type = actor_type_of(object.get());
  if (!type.ok()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (type.value()->name != name) return std::nullopt;
  return Imported{std::move(object), std::move(type).value()};
}

// Sends `command` to the running node, when the system has one.
void tell_node(SystemRecord& system, NodeCommand command) {
  if (std::optional<NodeHandle> node = system.node_handle()) node->send(std::move(command));
}

}  // namespace

bool is_importable_name(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return false;
  return is_dotted_identifier(name.substr(0, colon)) && is_dotted_identifier(name.substr(colon + 1));
}

std::shared_ptr<const ActorType> resolve_actor_type(SystemRecord& system, std::string_view name) {
  struct Known {
    std::shared_ptr<const ActorType> type;
    bool failed = false;
  };
  Known known = system.types.with([&](TypeTable& table) {
    if (auto found = table.types.find(name); found != table.types.end()) {
      return Known{found->second.type.lock(), false};
    }
    return Known{nullptr, table.failed.find(name) != table.failed.end()};
  });
  if (known.type || known.failed) return known.type;

  std::optional<Imported> imported = import_type(name);
  if (!imported) {
    system.types.with([&](TypeTable& table) {
      system.count_types_change();
      table.failed.emplace(name);
    });
    tell_node(system, node_command::UnhostType{std::string(name)});
    return nullptr;
  }
  learn_actor_type(system, imported->object.get(), imported->type);
  return std::move(imported->type);
}

std::shared_ptr<const ActorType> resolve_actor_type(SystemRecord& system, std::string_view name,
                                                    TypeHint& hint) {
  if (hint.version == system.types_version()) {
    if (std::shared_ptr<const ActorType> type = hint.type.lock()) return type;
  }
  std::shared_ptr<const ActorType> type = resolve_actor_type(system, name);
  // Read after: resolving may have changed the table.
  hint.version = system.types_version();
  hint.type = type;
  return type;
}

void answer_learn_request(SystemRecord& system, std::string_view name) {
  const bool known = system.types.with([&](TypeTable& table) {
    return table.types.find(name) != table.types.end() || table.failed.find(name) != table.failed.end();
  });
  std::shared_ptr<const ActorType> type = resolve_actor_type(system, name);
  if (!known) return;
  if (type) {
    tell_node(system, node_command::HostType{type->settings()});
  } else {
    tell_node(system, node_command::UnhostType{std::string(name)});
  }
}

PyRef find_actor_type(SystemRecord& system, std::string_view name) {
  return system.types.with([&](TypeTable& table) {
    auto found = table.types.find(name);
    return found == table.types.end() ? PyRef() : found->second.object.clone();
  });
}

void learn_actor_type(SystemRecord& system, PyObject* object,
                      const std::shared_ptr<const ActorType>& type) {
  const uint64_t version = system.types_version();
  if (system.learned_object == object && system.learned_version == version) return;
  // A type learned again as it is changes nothing: the node, which moves
  // its ownership epoch on each HostType and so closes every key's direct
  // path until its next delivery, hosts it already.
  const bool known = system.types.with([&](TypeTable& table) {
    auto found = table.types.find(type->name);
    return found != table.types.end() && found->second.object.get() == object &&
           found->second.type.lock() == type;
  });
  uint64_t learned = version;
  if (!known) {
    TypeSettings settings = type->settings();
    TypeEntry entry{PyRef::borrow(object), type};
    std::optional<TypeEntry> replaced = system.types.with([&](TypeTable& table) {
      return register_type(system, table, type->name, std::move(entry));
    });
    // Read before the replaced entry goes: its deallocation may change the
    // table again.
    learned = system.types_version();
    tell_node(system, node_command::HostType{std::move(settings)});
  }
  system.learned_object = object;
  system.learned_version = learned;
}

std::vector<TypeSettings> known_type_names(SystemRecord& system) {
  return system.types.with([](TypeTable& table) {
    std::vector<TypeSettings> known;
    known.reserve(table.types.size());
    for (const auto& [name, entry] : table.types) {
      if (std::shared_ptr<const ActorType> type = entry.type.lock()) known.push_back(type->settings());
    }
    return known;
  });
}

std::vector<std::string> failed_type_names(SystemRecord& system) {
  return system.types.with([](TypeTable& table) {
    return std::vector<std::string>(table.failed.begin(), table.failed.end());
  });
}

}  // namespace quorl::py
