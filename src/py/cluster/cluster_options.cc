/*
 * Turns Python option objects into the values of a NodeConfig, one attribute at a time. The two
 * templates fetch an attribute and hand it to a reader called as `read(shown, value)`, the
 * signature that lets text_list, period_option and the plain type readers be passed in alike.
 * cluster_options runs them over a whole cluster object, while a Client calls the option readers
 * directly on its keywords. A failing step returns at once with its error, and the half-filled
 * local config is dropped.
 */
#include "py/cluster/cluster_options.h"

#include <utility>

#include "core/base/quoted.h"
#include "py/binding/conversions.h"
#include "py/system/options.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

// `object.name` read with `read`, which is given the name messages show.
template <class Read>
auto read_attribute(PyObject* object, const char* attribute_name, const char* shown, Read read)
    -> decltype(read(shown, object)) {
  // `value` holds the attribute only until this returns, so a reader must not return anything that
  // points into the object.
  QUORL_ASSIGN_OR_RETURN(PyRef value, attribute(object, attribute_name));
  return read(shown, value.get());
}

// None gives none; anything else goes through `read`.
template <class Read>
auto read_optional(PyObject* object, const char* attribute_name, const char* shown, Read read)
    -> PyResult<std::optional<typename decltype(read(shown, object))::value_type>> {
  using Value = typename decltype(read(shown, object))::value_type;
  QUORL_ASSIGN_OR_RETURN(PyRef value, attribute(object, attribute_name));
  // None succeeds with an empty optional, whereas a failed lookup has already returned its error
  // above.
  if (value.get() == Py_None) return std::optional<Value>();
  QUORL_ASSIGN_OR_RETURN(Value read_value, read(shown, value.get()));
  return std::optional<Value>(std::move(read_value));
}

// Adds no check of its own: unlike period_option, it does not itself refuse a zero.
PyResult<Duration> read_duration(const char* name, PyObject* value) {
  return duration_option(name, value);
}

}  // namespace

PyResult<std::vector<std::string>> text_list(const char* name, PyObject* value) {
  // A str passes the Sequence test below, so it has to be caught first: "ab" would otherwise be
  // read as "a" and "b".
  if (PyUnicode_Check(value)) {
    return raise_error(PyExc_TypeError,
                       "{} must be a sequence of str, not a str, which would be split into its "
                       "characters",
                       name);
  }
  // The abstract class admits lists and tuples but not sets, dicts or generators, which cannot be
  // read by position.
  QUORL_ASSIGN_OR_RETURN(PyRef sequence_class, import_attribute("collections.abc", "Sequence"));
  const int is_sequence = PyObject_IsInstance(value, sequence_class.get());
  // A negative answer means the instance check itself raised; that exception is passed on instead
  // of being replaced by the TypeError below.
  if (is_sequence < 0) return raised();
  if (is_sequence == 0) {
    return raise_error(PyExc_TypeError, "{} must be a sequence of str, not {}", name,
                       type_name(value));
  }
  const Py_ssize_t length = PySequence_Size(value);
  // Must come before the cast to size_t, which would turn -1 into an enormous reserve.
  if (length < 0) return raised();
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(length));
  // The length is taken once. If the sequence shrinks meanwhile, PySequence_GetItem fails and the
  // whole read fails with it.
  for (Py_ssize_t i = 0; i < length; ++i) {
    QUORL_ASSIGN_OR_RETURN(PyRef item, checked(PySequence_GetItem(value, i)));
    QUORL_ASSIGN_OR_RETURN(std::string text, read_text(name, item.get()));
    texts.push_back(std::move(text));
  }
  return texts;
}

// Leaves the judgement to the package's Python `address`, called with the option name and one text
// at a time, so the first bad address in order is the one reported. An empty list passes.
PyStatus check_addresses(const char* name, const std::vector<std::string>& addresses) {
  QUORL_ASSIGN_OR_RETURN(PyRef address, import_attribute("quorl", "address"));
  QUORL_ASSIGN_OR_RETURN(PyRef option_name, new_text(name));
  for (const std::string& text : addresses) {
    QUORL_ASSIGN_OR_RETURN(PyRef given, new_text(text));
    // Only whether the call raises matters; the object it returns is released unused.
    QUORL_ASSIGN_OR_RETURN(PyRef checked_address,
                           checked(PyObject_CallFunctionObjArgs(address.get(), option_name.get(),
                                                                given.get(), nullptr)));
  }
  return {};
}

PyResult<Duration> period_option(const char* name, PyObject* value) {
  QUORL_ASSIGN_OR_RETURN(Duration period, duration_option(name, value));
  // Compares the converted duration, not the Python value, so whatever converts to zero is
  // refused; the message still shows the value as the program gave it.
  if (period == Duration{0, 0}) {
    QUORL_ASSIGN_OR_RETURN(std::string shown, str_text(value));
    return raise_error(PyExc_ValueError,
                       "{} is {}, and a period of zero would never wait between two rounds", name,
                       shown);
  }
  return period;
}

PyResult<std::optional<TlsOptions>> tls_option(PyObject* tls) {
  if (tls == Py_None) return std::optional<TlsOptions>();
  TlsOptions options;
  // `cert` and `key` have no None branch: None reaches read_text like any other value. Only `ca`
  // goes through read_optional.
  QUORL_ASSIGN_OR_RETURN(options.cert, read_attribute(tls, "cert", "tls.cert", read_text));
  QUORL_ASSIGN_OR_RETURN(options.key, read_attribute(tls, "key", "tls.key", read_text));
  QUORL_ASSIGN_OR_RETURN(options.ca, read_optional(tls, "ca", "tls.ca", read_text));
  QUORL_ASSIGN_OR_RETURN(options.require_client_cert,
                         read_attribute(tls, "require_client_cert", "tls.require_client_cert",
                                        read_bool));
  return std::optional<TlsOptions>(std::move(options));
}

PyResult<Codec> parse_codecs(PyObject* name) {
  // PyUnicode_CompareWithASCIIString needs a str, so this guard must stay. Anything else falls
  // through to the ValueError below, as does "ZSTD", since case counts.
  if (PyUnicode_Check(name)) {
    if (PyUnicode_CompareWithASCIIString(name, "zstd") == 0) return Codec::Zstd;
    if (PyUnicode_CompareWithASCIIString(name, "lz4") == 0) return Codec::Lz4;
    if (PyUnicode_CompareWithASCIIString(name, "zlib") == 0) return Codec::Zlib;
  }
  QUORL_ASSIGN_OR_RETURN(std::string shown, quoted(name));
  return raise_error(PyExc_ValueError, "compression codec {} is not one of zstd, lz4, zlib",
                     shown);
}

PyResult<std::optional<std::vector<Codec>>> compression_option(PyObject* compression) {
  QUORL_ASSIGN_OR_RETURN(PyRef codecs, attribute(compression, "codecs"));
  // None and an empty sequence stay distinct: the first gives no list, the second a list with no
  // codecs.
  if (codecs.get() == Py_None) return std::optional<std::vector<Codec>>();
  // The names are checked to be str first, so that the conversion's error
  // names the option; then each is mapped in order.
  QUORL_TRY(text_list("compression.codecs", codecs.get()));
  // Measured afresh, because the texts from the check above are discarded and the Python sequence
  // is read a second time.
  const Py_ssize_t length = PySequence_Size(codecs.get());
  if (length < 0) return raised();
  std::vector<Codec> parsed;
  // Order and duplicates survive: ("lz4", "zstd") becomes Lz4, Zstd.
  for (Py_ssize_t i = 0; i < length; ++i) {
    QUORL_ASSIGN_OR_RETURN(PyRef name, checked(PySequence_GetItem(codecs.get(), i)));
    QUORL_ASSIGN_OR_RETURN(Codec codec, parse_codecs(name.get()));
    parsed.push_back(codec);
  }
  return std::optional<std::vector<Codec>>(std::move(parsed));
}

PyResult<Limits> limits_option(PyObject* limits) {
  QUORL_ASSIGN_OR_RETURN(uint64_t frame, read_attribute(limits, "frame", "limits.frame", read_u64));
  QUORL_ASSIGN_OR_RETURN(uint64_t message,
                         read_attribute(limits, "message", "limits.message", read_u64));
  QUORL_ASSIGN_OR_RETURN(uint64_t window,
                         read_attribute(limits, "window", "limits.window", read_u64));
  // All three sizes are uint64_t, so swapped arguments would still compile; keep the order frame,
  // message, window.
  Result<Limits, std::string> made = Limits::make(frame, message, window);
  // Limits::make reports a plain string, with no Python exception set, so one is raised here from
  // its text.
  if (!made.ok()) return raise_error(PyExc_ValueError, "{}", made.error());
  return std::move(made).value();
}

PyResult<NodeConfig> cluster_options(PyObject* cluster, const SystemOptions& options) {
  NodeConfig config;
  // Both objects are held until the function returns, because their own attributes are read
  // further down.
  QUORL_ASSIGN_OR_RETURN(PyRef overlay, attribute(cluster, "overlay"));
  QUORL_ASSIGN_OR_RETURN(PyRef compression, attribute(cluster, "compression"));
  QUORL_ASSIGN_OR_RETURN(config.bind, read_attribute(cluster, "bind", "bind", read_text));
  QUORL_ASSIGN_OR_RETURN(config.advertise,
                         read_optional(cluster, "advertise", "advertise", read_text));
  QUORL_ASSIGN_OR_RETURN(config.seeds, read_attribute(cluster, "seeds", "seeds", text_list));
  QUORL_ASSIGN_OR_RETURN(config.name, read_attribute(cluster, "name", "name", read_text));
  // Checked where they are read: a malformed seed would otherwise show only
  // as a start that never joins.
  QUORL_TRY(check_addresses("bind", {config.bind}));
  // Without an advertised address there is nothing to check; dereferencing the empty optional
  // would be undefined.
  if (config.advertise) QUORL_TRY(check_addresses("advertise", {*config.advertise}));
  QUORL_TRY(check_addresses("seeds", config.seeds));

  // A reference into `config`, so the assignments below fill the configuration directly.
  MembershipTimings& timings = config.membership;
  // `heartbeat` and `anti_entropy` go through period_option, which refuses zero; the `_after`
  // limits that follow use read_duration.
  QUORL_ASSIGN_OR_RETURN(timings.heartbeat,
                         read_attribute(cluster, "heartbeat", "heartbeat", period_option));
  QUORL_ASSIGN_OR_RETURN(timings.suspect_after,
                         read_attribute(cluster, "suspect_after", "suspect_after", read_duration));
  QUORL_ASSIGN_OR_RETURN(timings.dead_after,
                         read_attribute(cluster, "dead_after", "dead_after", read_duration));
  QUORL_ASSIGN_OR_RETURN(timings.remove_after,
                         read_optional(cluster, "remove_after", "remove_after", read_duration));
  QUORL_ASSIGN_OR_RETURN(timings.anti_entropy,
                         read_attribute(cluster, "anti_entropy", "anti_entropy", period_option));

  // Borrowed from `overlay`, which outlives its use here. The shown names carry the "overlay."
  // prefix so that an error points to the nested object.
  PyObject* view = overlay.get();
  QUORL_ASSIGN_OR_RETURN(timings.graft_after,
                         read_attribute(view, "graft_after", "overlay.graft_after", period_option));
  QUORL_ASSIGN_OR_RETURN(
      timings.shuffle_every,
      read_attribute(view, "shuffle_every", "overlay.shuffle_every", period_option));
  QUORL_ASSIGN_OR_RETURN(config.overlay.active,
                         read_attribute(view, "active", "overlay.active", read_u64));
  QUORL_ASSIGN_OR_RETURN(config.overlay.passive,
                         read_attribute(view, "passive", "overlay.passive", read_u64));
  // The walk lengths are read as 32-bit numbers, the view sizes above as 64-bit ones.
  QUORL_ASSIGN_OR_RETURN(config.overlay.join_walk,
                         read_attribute(view, "join_walk", "overlay.join_walk", read_u32));
  QUORL_ASSIGN_OR_RETURN(config.overlay.passive_walk,
                         read_attribute(view, "passive_walk", "overlay.passive_walk", read_u32));

  QUORL_ASSIGN_OR_RETURN(PyRef tls, attribute(cluster, "tls"));
  QUORL_ASSIGN_OR_RETURN(config.tls, tls_option(tls.get()));
  QUORL_ASSIGN_OR_RETURN(config.codecs, compression_option(compression.get()));
  // Comes from the same compression object as the codecs but is stored beside them in the config,
  // since compression_option returns only the list.
  QUORL_ASSIGN_OR_RETURN(
      config.min_bytes,
      read_attribute(compression.get(), "min_bytes", "compression.min_bytes", read_u64));
  QUORL_ASSIGN_OR_RETURN(PyRef limits, attribute(cluster, "limits"));
  QUORL_ASSIGN_OR_RETURN(config.limits, limits_option(limits.get()));

  // These values were converted earlier, so no Python attribute is read past this point.
  config.write_timeout = options.write_timeout;
  config.leave_timeout = options.leave_timeout;
  config.backoff = options.backoff;
  return config;
}

}  // namespace quorl::py
