// Defining an actor type from its body: the checks of its options against
// each other, the body's signature, and the schemas of its state and its
// messages.
#include "py/types/actor_type.h"

#include <vector>

#include "py/binding/conversions.h"
#include "py/binding/errors.h"
#include "py/schema/compile/compiled_schema.h"
#include "py/schema/compile/typing_names.h"
#include "py/schema/schema_object.h"
#include "py/schema/values/value_writer.h"
#include "py/system/module_types.h"
#include "py/system/ref.h"
#include "py/types/native_collections.h"

namespace quorl::py {
namespace {

// "{module}:{qualname}" of the body.
PyResult<std::string> body_name(PyObject* body) {
  QUORL_ASSIGN_OR_RETURN(PyRef module, attribute(body, "__module__"));
  QUORL_ASSIGN_OR_RETURN(std::string module_text, read_text("__module__", module.get()));
  QUORL_ASSIGN_OR_RETURN(PyRef qualname, attribute(body, "__qualname__"));
  QUORL_ASSIGN_OR_RETURN(std::string qualname_text, read_text("__qualname__", qualname.get()));
  return module_text + ":" + qualname_text;
}

// The checks of options against each other, made before the body's
// signature is read, so that a bad option is reported whatever the body.
PyStatus check_options(const std::string& name, const ActorOptions& options) {
  QUORL_TRY(check_replicas(name, options));
  if (options.mailbox && *options.mailbox == 0) {
    return raise_error(PyExc_ValueError, "{}: mailbox is 0, so every message would be refused",
                       name);
  }
  if (!options.mailbox && options.on_full == OnFull::kWait) {
    return raise_error(PyExc_ValueError,
                       "{}: on_full is 'wait', and a mailbox without a bound is never full; set "
                       "mailbox",
                       name);
  }
  return {};
}

// The annotations of the body's parameters, in order; a name an annotation
// uses that does not exist is SchemaError "{type name}: {NameError}".
PyResult<std::vector<PyRef>> parameter_annotations(const std::string& name, PyObject* body) {
  QUORL_ASSIGN_OR_RETURN(PyRef signature_function, import_attribute("inspect", "signature"));
  QUORL_ASSIGN_OR_RETURN(PyRef keywords, checked(Py_BuildValue("{s:O}", "eval_str", Py_True)));
  QUORL_ASSIGN_OR_RETURN(PyRef arguments, checked(PyTuple_Pack(1, body)));
  PyObject* signature = PyObject_Call(signature_function.get(), arguments.get(), keywords.get());
  if (signature == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_NameError)) return raised();
    PyRef raised_error = PyRef::steal(PyErr_GetRaisedException());
    QUORL_ASSIGN_OR_RETURN(std::string text, str_text(raised_error.get()));
    QUORL_ASSIGN_OR_RETURN(PyObject * schema_error, error_type(ErrorType::kSchemaError));
    return raise_error(schema_error, "{}: {}", name, text);
  }
  PyRef owned_signature = PyRef::steal(signature);
  QUORL_ASSIGN_OR_RETURN(PyRef parameters, attribute(signature, "parameters"));
  QUORL_ASSIGN_OR_RETURN(PyRef values,
                         checked(PyObject_CallMethod(parameters.get(), "values", nullptr)));
  QUORL_ASSIGN_OR_RETURN(PyRef iterator, checked(PyObject_GetIter(values.get())));
  std::vector<PyRef> annotations;
  while (PyObject* parameter = PyIter_Next(iterator.get())) {
    PyRef owned_parameter = PyRef::steal(parameter);
    QUORL_ASSIGN_OR_RETURN(PyRef annotation, attribute(parameter, "annotation"));
    annotations.push_back(std::move(annotation));
  }
  if (PyErr_Occurred()) return raised();
  return annotations;
}

Failure<PyErrorSet> not_a_context(const std::string& name) {
  return raise_error(PyExc_TypeError, "the parameter of {} must be annotated as Context[S, M]",
                     name);
}

// S and M of the body's one parameter, annotated Context[S, M].
PyResult<std::pair<PyRef, PyRef>> context_arguments(const std::string& name,
                                                    const TypingNames& names, PyObject* body) {
  QUORL_ASSIGN_OR_RETURN(std::vector<PyRef> annotations, parameter_annotations(name, body));
  if (annotations.size() != 1) return not_a_context(name);
  PyObject* annotation = annotations[0].get();
  QUORL_ASSIGN_OR_RETURN(PyRef origin, raise_on_fault(names.origin_of(annotation)));
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * context, context_type.get());
  if (origin.get() != reinterpret_cast<PyObject*>(context)) return not_a_context(name);
  QUORL_ASSIGN_OR_RETURN(PyRef args, raise_on_fault(names.args_of(annotation)));
  if (PyTuple_Size(args.get()) != 2) return not_a_context(name);
  return std::pair{PyRef::borrow(PyTuple_GetItem(args.get(), 0)),
                   PyRef::borrow(PyTuple_GetItem(args.get(), 1))};
}

// `annotation` compiled as a Schema; a schema fault with a message is
// SchemaError "{label}: {message}", any other fault is raised as it is.
PyResult<PyRef> compile_labelled_schema(const TypingNames& names, PyObject* annotation,
                                        const char* label) {
  SchemaResult<CompiledSchema> compiled = finish_compile(names, annotation, false);
  if (!compiled.ok()) {
    SchemaFault fault = std::move(compiled).error();
    if (fault.is_schema()) fault.message = fmt::format("{}: {}", label, fault.message);
    return raise_schema_fault(std::move(fault));
  }
  return create_schema_object(std::move(compiled).value());
}

// A body written with plain `def` would fail at its first call with an
// error that says nothing of the cause; a callable of another kind (a
// partial, an object with an async __call__) is left to its first call.
PyStatus check_async_body(const std::string& name, PyObject* body) {
  QUORL_ASSIGN_OR_RETURN(bool plain, is_plain_function(body));
  if (!plain) return {};
  return raise_error(PyExc_TypeError,
                     "the body of {} is a plain function: define it with `async def` and read "
                     "its messages with `async for message in ctx.inbox` (a function that "
                     "returns a coroutine says so with inspect.markcoroutinefunction)",
                     name);
}

// The default initial state must fit the state's schema: refused here
// rather than at each start of a key, with the path of the field that
// does not fit.
PyStatus check_initial(const std::string& name, PyObject* state_schema, PyObject* initial) {
  const CompiledSchema& schema = *compiled_schema_of(state_schema);
  SchemaResult<Bytes> written = encode_row(schema, schema.ir.value_root, initial);
  if (written.ok()) return {};
  SchemaFault fault = std::move(written).error();
  if (fault.is_schema()) fault.message = fmt::format("{}: initial: {}", name, fault.message);
  return raise_schema_fault(std::move(fault));
}

}  // namespace

PyStatus check_replicas(const std::string& name, const ActorOptions& options) {
  if (options.replicas == 0) {
    return raise_error(PyExc_ValueError, "{}: replicas is {}, so the state would live nowhere",
                       name, options.replicas);
  }
  if (options.pinned && options.replicas > 1) {
    return raise_error(PyExc_ValueError,
                       "{}: replicas is {}, and a pinned type keeps its one copy on the node its "
                       "key names",
                       name, options.replicas);
  }
  return {};
}

TypeSettings ActorType::settings() const {
  return TypeSettings{name,     options.write_timeout, options.durable,
                      options.replicas, options.pinned, options.write};
}

PyResult<std::shared_ptr<const ActorType>> define_actor_type(PyObject* body,
                                                             const ActorOptions& options,
                                                             PyRef initial) {
  QUORL_ASSIGN_OR_RETURN(std::string name, body_name(body));
  QUORL_TRY(check_options(name, options));
  std::shared_ptr<const CollectionBehavior> behavior = native_collection(name);
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * ref_class, ref_type.get());
  QUORL_ASSIGN_OR_RETURN(TypingNames names, raise_on_fault(typing_names(
                                                reinterpret_cast<PyObject*>(ref_class))));
  QUORL_ASSIGN_OR_RETURN(auto arguments, context_arguments(name, names, body));
  QUORL_TRY(check_async_body(name, body));
  QUORL_ASSIGN_OR_RETURN(PyRef state_schema,
                         compile_labelled_schema(names, arguments.first.get(), "state"));
  QUORL_ASSIGN_OR_RETURN(PyRef message_schema,
                         compile_labelled_schema(names, arguments.second.get(), "message"));
  if (initial) QUORL_TRY(check_initial(name, state_schema.get(), initial.get()));
  return std::make_shared<const ActorType>(ActorType{options, std::move(name),
                                                     PyRef::borrow(body), std::move(state_schema),
                                                     std::move(message_schema), std::move(behavior),
                                                     std::move(initial)});
}

std::shared_ptr<const ActorType> copy_actor_type(const ActorType& type, std::string name,
                                                 uint64_t replicas, WriteLevel write) {
  ActorOptions options = type.options;
  options.replicas = replicas;
  options.write = write;
  return std::make_shared<const ActorType>(ActorType{
      options, std::move(name), type.body.clone(), type.state_schema.clone(),
      type.message_schema.clone(), type.behavior, type.initial.clone()});
}

}  // namespace quorl::py
