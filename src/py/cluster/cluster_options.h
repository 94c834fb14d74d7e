// Reading the option objects that configure a node into its NodeConfig.
//
// Option objects are read by attribute name only, so any object with the
// attributes will do; the package's option classes hold the defaults, and
// nothing here fills in a missing attribute. A configuration is built whole
// or not at all: the first error is raised and nothing read before it stays.
// A Client reads its keywords with the same readers.
#pragma once

#include <optional>
#include <vector>

#include "core/base/duration.h"
#include "net/tls.h"
#include "net/wire/compression.h"
#include "net/wire/limits.h"
#include "node/runtime/node_config.h"
#include "py/binding/py_result.h"

namespace quorl::py {

struct SystemOptions;

// The `cluster=` object of an ActorSystem. The write and leave time-outs
// and the back-off are the system's own; the address hook stays empty.
PyResult<NodeConfig> cluster_options(PyObject* cluster, const SystemOptions& options);

// None: no TLS. Otherwise `cert`, `key`, `ca` (None: none) and
// `require_client_cert`, in that order; the files are only named here and
// read when the node starts.
PyResult<std::optional<TlsOptions>> tls_option(PyObject* tls);

// The `codecs` of a compression object: None gives none (the transport's
// default order); otherwise each name of the sequence, in order, one of
// "zstd", "lz4", "zlib", compared exactly.
PyResult<std::optional<std::vector<Codec>>> compression_option(PyObject* compression);

// The codec a name stands for: ValueError "compression codec {} is not one
// of zstd, lz4, zlib" for any other, the name quoted.
PyResult<Codec> parse_codecs(PyObject* name);

// `frame`, `message` and `window` of a limits object. A size the transport
// cannot work with is refused with ValueError: a zero frame or window, or a
// message limit too small for a node's own records.
PyResult<Limits> limits_option(PyObject* limits);

// A duration that drives a repeating timer: a zero one fails with
// ValueError "{name} is {value}, and a period of zero would never wait
// between two rounds".
PyResult<Duration> period_option(const char* name, PyObject* value);

// Each of `addresses`, given as option `name`, as the package's `address`
// accepts it: "host:port", with a name, an IPv4 address or an IPv6 address
// in brackets, and a port from 0 to 65535. The texts are kept as written.
PyStatus check_addresses(const char* name, const std::vector<std::string>& addresses);

// A sequence of str (a str itself is refused), as texts in order.
PyResult<std::vector<std::string>> text_list(const char* name, PyObject* value);

}  // namespace quorl::py
