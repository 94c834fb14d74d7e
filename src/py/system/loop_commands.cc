#include "py/system/loop_commands.h"

#include "core/overloaded.h"
#include "py/system/system_record.h"
#include "py/system/type_table.h"

namespace quorl::py {
namespace {

Failure<PyErrorSet> not_built(const char* what) {
  return raise_error(PyExc_NotImplementedError,
                     "{} cannot run yet: this build of quorl has no activations", what);
}

}  // namespace

PyStatus run_loop_command(LoopCommand command, SystemRecord& system) {
  using namespace loop_command;
  return std::visit(
      Overloaded{
          [&](loop_command::Deliver&) -> PyStatus { return not_built("a delivery"); },
          [&](Answer&) -> PyStatus { return not_built("an answer"); },
          [&](Members& members) -> PyStatus {
            std::vector<MemberRow> replaced = system.members.with(
                [&](std::vector<MemberRow>& rows) { return std::exchange(rows, std::move(members.rows)); });
            return {};
          },
          [&](LearnType& learn) -> PyStatus {
            resolve_actor_type(system, learn.name);
            return {};
          },
          [&](Activate&) -> PyStatus {
            if (system.stopping()) return {};
            return not_built("an activation");
          },
          [&](Release& release) -> PyStatus {
            if (!system.find_activation(release.actor, release.key)) return {};
            return not_built("a release");
          },
          [&](Cancel&) -> PyStatus { return not_built("a cancel"); },
          [&](Evicted&) -> PyStatus {
            if (system.stopping()) return {};
            return not_built("an eviction");
          },
      },
      command);
}

}  // namespace quorl::py
