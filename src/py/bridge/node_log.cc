#include "py/bridge/node_log.h"

#include "py/binding/conversions.h"

namespace quorl::py {
namespace {

// Writes `text` through the function `writer` of quorl._log.
PyStatus log_line(const char* writer, LogLevel level, std::string_view text) {
  // The values of the logging module's INFO, WARNING and ERROR.
  const long number = level == LogLevel::kError ? 40 : level == LogLevel::kWarning ? 30 : 20;
  QUORL_ASSIGN_OR_RETURN(PyRef log, import_attribute("quorl._log", writer));
  QUORL_ASSIGN_OR_RETURN(PyRef level_object, checked(PyLong_FromLong(number)));
  QUORL_ASSIGN_OR_RETURN(PyRef line, new_text(text));
  QUORL_ASSIGN_OR_RETURN(PyRef result, checked(PyObject_CallFunctionObjArgs(
                                           log.get(), level_object.get(), line.get(), nullptr)));
  return {};
}

}  // namespace

PyStatus log_node_line(LogLevel level, std::string_view text) { return log_line("node", level, text); }

PyStatus log_activation_line(LogLevel level, std::string_view text) {
  return log_line("activation", level, text);
}

}  // namespace quorl::py
