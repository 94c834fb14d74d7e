/*
 * Moves a key from one actor type to another in two steps that meet in the key's pages. become
 * checks the new type and submits pages for it, but leaves the activation's current actor_type
 * alone. apply_behavior takes a type's name, puts the resolved type into the activation and has
 * the state loaded again, or shuts the activation down when the name resolves to nothing.
 * behavior_of_pages reads the name back out of a set of pages.
 */
#include "py/activation/behavior_change.h"

#include "core/base/utf8.h"
#include "py/activation/activation.h"
#include "py/activation/activation_end.h"
#include "py/activation/activation_start.h"
#include "py/activation/message_inbox.h"
#include "py/activation/page_writes.h"
#include "py/activation/schedules.h"
#include "py/activation/state_load.h"
#include "py/binding/errors.h"
#include "py/bridge/awaited.h"
#include "py/bridge/observer_events.h"
#include "py/system/system_record.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

const uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// `bytes` with every byte that starts no valid UTF-8 sequence replaced by
// U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes) {
  if (is_utf8(bytes_of(bytes), bytes.size())) return std::string(bytes);
  std::string text;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t length = 0;
    // Prefixes are tried shortest first, so a match is exactly one character. Where none matches,
    // one byte is replaced and the scan resumes at the next: the cut-off sequence E2 82 fails at
    // both bytes and becomes two U+FFFD, while in 61 FF 62 the middle byte alone changes.
    for (size_t tried = 1; tried <= 4 && at + tried <= bytes.size(); ++tried) {
      if (is_utf8(bytes_of(bytes.substr(at)), tried)) {
        length = tried;
        break;
      }
    }
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++at;
    } else {
      text.append(bytes.substr(at, length));
      at += length;
    }
  }
  return text;
}

// The pages but "@schedules" and "@behavior": the state alone.
PageMap pages_but_special(const PageMap& pages) {
  PageMap state;
  for (const auto& [name, bytes] : pages) {
    if (name != kSchedulesPage && name != kBehaviorPage) state.emplace(name, bytes);
  }
  return state;
}

}  // namespace

std::string behavior_of_pages(const PageMap& pages, const std::string& actor) {
  auto found = pages.find(kBehaviorPage);
  if (found == pages.end()) return actor;
  return replace_invalid_utf8(as_text(found->second));
}

PyResult<PyRef> become(PyObject* activation_object, PyObject* behavior, PyObject* state) {
  ActivationRecord& activation = activation_of(activation_object);
  QUORL_ASSIGN_OR_RETURN(std::shared_ptr<const ActorType> type, actor_type_of(behavior));
  if (type->behavior) {
    return raise_error(PyExc_TypeError,
                       "{} is a collection of quorl.collections, which a key of a Python body "
                       "cannot become",
                       type->name);
  }
  learn_actor_type(*activation.system, behavior, type);
  PageMap pages;
  if (state != Py_None) {
    QUORL_ASSIGN_OR_RETURN(pages, state_pages(activation, *type, state));
  } else {
    // The state as the body last wrote it, confirmed or not: a write still
    // in flight lands before this one, which must not undo it.
    pages = activation.fields.with(
        [](ActivationFields& fields) { return pages_but_special(fields.latest_pages); });
    // Going back to the key's own type needs no page: for an actor Cart running as Closed,
    // pages_but_special has dropped the old "@behavior", and its absence makes behavior_of_pages
    // return Cart. The emplace relies on that removal too, since it would leave an existing entry
    // unchanged.
    if (type->name != activation.actor) {
      pages.emplace(kBehaviorPage, Bytes(type->name.begin(), type->name.end()));
    }
    add_schedules_page(activation, pages);
  }
  QUORL_ASSIGN_OR_RETURN(PyRef written,
                         save_pages(activation_object,
                                    StateChange{std::move(pages), PyRef(), true, false, false}));
  return create_awaited_object(std::move(written));
}

PyStatus apply_behavior(PyObject* activation_object, const std::string& name) {
  ActivationRecord& activation = activation_of(activation_object);
  SystemRecord& system = *activation.system;
  if (std::shared_ptr<const ActorType> type = resolve_actor_type(system, name)) {
    // The old type stays in `replaced` so that its reference is dropped after the callback has
    // returned, not while the fields are being changed.
    std::shared_ptr<const ActorType> replaced = activation.fields.with(
        [&](ActivationFields& fields) { return std::exchange(fields.actor_type, type); });
    return load_state_as_running(activation_object);
  }
  QUORL_ASSIGN_OR_RETURN(PyRef error,
                         new_error(ErrorType::kUnknownActor,
                                   fmt::format("{}/{} became {}, which this node does not have",
                                               activation.actor, activation.key, name)));
  report_event(system, observer_event::ActivationFailed{activation.actor, activation.key,
                                                        host_object(std::move(error))});
  remove_activation(activation_object);
  // Taking the run out leaves the field empty, so the same run cannot be taken and retired a
  // second time.
  std::optional<RunBlock> run = activation.fields.with(
      [](ActivationFields& fields) { return std::exchange(fields.run, std::nullopt); });
  if (run) QUORL_TRY(retire_run(system, std::move(*run)));
  QUORL_TRY(fail_queued_messages(activation_object, outcome_unreached,
                                 fmt::format("this node does not have {}", name)));
  return finish_activation(activation_object);
}

}  // namespace quorl::py
