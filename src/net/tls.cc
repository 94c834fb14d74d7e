/*
 * Turns PEM certificates and keys into a client and a server TLS context, and runs handshakes with
 * them on connected sockets. PEM bytes pass through read_sections to become DER,
 * tls_settings_from_der parses that into OpenSSL objects, and both contexts are built from the
 * same leaf, key, intermediates and roots. OpenSSL reports causes through an error queue kept per
 * thread, so library_error is called right after a failure, with no co_await in between. Expected
 * failures travel as Result texts.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <exception>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/runtime/file_reader.h"
#include "net/wire/pem.h"

namespace quorl {

namespace {

// NUL-terminated for OpenSSL.
constexpr char kServerName[] = "quorl.invalid";
// The conversion to string_view stops at the terminating NUL, so this compares just the letters of
// the two names.
static_assert(kTlsServerName == kServerName);

// X509_free drops one reference, so a certificate that a context or store also holds lives on.
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// A stack does not free its elements by itself, so each certificate is released and then the
// stack.
struct ChainFree {
  void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Chain = std::unique_ptr<STACK_OF(X509), ChainFree>;
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// The text of the earliest error OpenSSL queued on this thread (the cause),
// and an empty queue after.
std::string library_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the TLS library failed without saying why";
  // Some codes have no registered reason and give null here; they get the generic text below, cut
  // to fit the buffer.
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The decoder advances the pointer it is given, hence the local `in`.
Result<Certificate, std::string> parse_certificate(const Bytes& der) {
  ERR_clear_error();
  const unsigned char* in = der.data();
  Certificate certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  if (!certificate) return fail(library_error());
  return certificate;
}

// The form decides the decoder. PKCS#1 and SEC1 are read with the key type passed in, while PKCS#8
// names its algorithm inside and is decoded in two steps.
Result<Key, std::string> parse_key(const PrivateKey& key) {
  ERR_clear_error();
  const unsigned char* in = key.der.data();
  const auto size = static_cast<long>(key.der.size());
  EVP_PKEY* parsed = nullptr;
  switch (key.form) {
    case KeyForm::kPkcs1Rsa: parsed = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &in, size); break;
    case KeyForm::kSec1Ec: parsed = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &in, size); break;
    case KeyForm::kPkcs8:
      if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, size)) {
        // The new key does not depend on `info`, which is freed whether or not the conversion
        // worked; a null result is caught after the switch.
        parsed = EVP_PKCS82PKEY(info);
        PKCS8_PRIV_KEY_INFO_free(info);
      }
      break;
  }
  if (!parsed) return fail(library_error());
  return Key(parsed);
}

// The PEM sections of a file, in order, until `take` says it has enough.
template <class Take>
Result<void, std::string> read_sections(std::string_view path, ByteView pem, Take take) {
  PemReader reader(pem);
  for (;;) {
    auto section = reader.next();
    if (!section.ok()) return fail(fmt::format("{}: {}", path, section.error()));
    // Running out of sections counts as success, so callers check for themselves whether they
    // found what they need.
    if (!section.value() || !take(std::move(*section.value()))) return {};
  }
}

// The node's own certificate and key, offered by both configurations.
struct Identity {
  Certificate leaf;
  // An empty stack when the file holds only the leaf.
  Chain intermediates;
  Key key;
};

Result<void, std::string> use_identity(asio::ssl::context& context, const Identity& identity) {
  ERR_clear_error();
  // The final 1 replaces any certificate and key already set. The call also fails if the key does
  // not belong to the leaf, and it takes its own references, so one Identity serves both contexts
  // and may be destroyed afterwards.
  if (SSL_CTX_use_cert_and_key(context.native_handle(), identity.leaf.get(), identity.key.get(),
                               identity.intermediates.get(), 1) != 1) {
    return fail(library_error());
  }
  return {};
}

// Verification against the `ca` certificates alone: every one of them is a
// trust anchor, whether or not it signed itself.
void trust_only(asio::ssl::context& context, X509_STORE* roots) {
  // SSL_CTX_set_cert_store takes over one reference. The extra count keeps the caller's Store
  // valid, and lets the server context share it.
  X509_STORE_up_ref(roots);
  SSL_CTX_set_cert_store(context.native_handle(), roots);
  // Without this flag a chain must end at a self-signed certificate. With it, a leaf issued by A
  // passes when the store lists A but not the root that issued A.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context.native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
}

// Verification against the platform's roots and the one server name.
Result<void, std::string> trust_platform(asio::ssl::context& context) {
  ERR_clear_error();
  SSL_CTX* handle = context.native_handle();
  // The name check goes with the context, so a server context set up here compares the dialler's
  // certificate with the same name.
  if (SSL_CTX_set_default_verify_paths(handle) != 1 ||
      X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(handle), kServerName, 0) != 1) {
    return fail(library_error());
  }
  return {};
}

Result<std::shared_ptr<asio::ssl::context>, std::string> new_context(asio::ssl::context::method method) {
  ERR_clear_error();
  // The asio constructor reports failure by throwing; that becomes an error text here, like the
  // other failures.
  try {
    auto context = std::make_shared<asio::ssl::context>(method);
    SSL_CTX* handle = context->native_handle();
    if (SSL_CTX_set_min_proto_version(handle, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(handle, TLS1_3_VERSION) != 1) {
      return fail(library_error());
    }
    return context;
  } catch (const std::system_error& error) {
    return fail(error.code().message());
  }
}

Result<std::shared_ptr<asio::ssl::context>, std::string> client_context(const Identity& identity,
                                                                       X509_STORE* roots) {
  QUORL_ASSIGN_OR_RETURN(auto context, new_context(asio::ssl::context::tlsv13_client));
  // Null `roots` means that no `ca` was given.
  if (roots) {
    trust_only(*context, roots);
  } else {
    QUORL_TRY(trust_platform(*context));
  }
  // An OpenSSL client left at SSL_VERIFY_NONE would carry on after a failed chain check; this flag
  // makes the handshake fail instead.
  SSL_CTX_set_verify(context->native_handle(), SSL_VERIFY_PEER, nullptr);
  QUORL_TRY(use_identity(*context, identity));
  return context;
}

Result<std::shared_ptr<asio::ssl::context>, std::string> server_context(const Identity& identity,
                                                                       X509_STORE* roots,
                                                                       bool require_client_cert) {
  QUORL_ASSIGN_OR_RETURN(auto context, new_context(asio::ssl::context::tlsv13_server));
  SSL_CTX* handle = context->native_handle();
  // Sessions are never resumed: no tickets to send.
  SSL_CTX_set_num_tickets(handle, 0);
  QUORL_TRY(use_identity(*context, identity));
  if (require_client_cert) {
    if (roots) {
      trust_only(*context, roots);
    } else {
      QUORL_TRY(trust_platform(*context));
    }
    // SSL_VERIFY_PEER alone lets in a client that sends no certificate; the second flag refuses
    // it.
    SSL_CTX_set_verify(handle, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_verify(handle, SSL_VERIFY_NONE, nullptr);
  }
  return context;
}

// The stream comes in a box: g++ 12 warns, wrongly, about the frame of a
// coroutine whose parameter may throw while it is moved in.
asio::awaitable<Result<ByteStream, std::string>> handshake(std::unique_ptr<TlsStream> stream,
                                                           TlsStream::handshake_type side) {
  // as_tuple yields the error code as a value, so a failed handshake becomes a Result rather than
  // an exception.
  auto [error] =
      co_await stream->async_handshake(side, asio::experimental::as_tuple(asio::use_awaitable));
  if (error) co_return fail(error.message());
  co_return ByteStream(std::move(*stream));
}

// Wraps an error found before the handshake: tls_connect is a plain function and must still return
// an awaitable.
asio::awaitable<Result<ByteStream, std::string>> failed_handshake(std::string error) {
  co_return fail(std::move(error));
}

}  // namespace

Result<std::vector<Bytes>, std::string> certificates_from_pem(std::string_view path, ByteView pem) {
  std::vector<Bytes> certificates;
  // Returning true each time reads to the end, so a malformed section anywhere fails the load,
  // while sections with other labels are passed over.
  QUORL_TRY(read_sections(path, pem, [&](PemSection section) {
    if (section.label == "CERTIFICATE") certificates.push_back(std::move(section.der));
    return true;
  }));
  if (certificates.empty()) return fail(fmt::format("{} holds no certificate", path));
  return certificates;
}

Result<PrivateKey, std::string> private_key_from_pem(std::string_view path, ByteView pem) {
  std::optional<PrivateKey> key;
  QUORL_TRY(read_sections(path, pem, [&](PemSection section) {
    if (section.label == "RSA PRIVATE KEY") {
      key = PrivateKey{KeyForm::kPkcs1Rsa, std::move(section.der)};
    } else if (section.label == "PRIVATE KEY") {
      key = PrivateKey{KeyForm::kPkcs8, std::move(section.der)};
    } else if (section.label == "EC PRIVATE KEY") {
      key = PrivateKey{KeyForm::kSec1Ec, std::move(section.der)};
    }
    // Stops at the first key, so a later one never replaces it.
    return !key;
  }));
  // A file whose only key is labelled "ENCRYPTED PRIVATE KEY" ends here, as that label matches
  // none of the three.
  if (!key) return fail(fmt::format("{} holds no private key", path));
  return std::move(*key);
}

// `path` is taken by value so that it lives in the coroutine frame across the read.
asio::awaitable<Result<std::vector<Bytes>, std::string>> load_certificates(std::string path) {
  Result<Bytes, std::string> pem = co_await read_file(path);
  if (!pem.ok()) co_return fail(fmt::format("{}: {}", path, pem.error()));
  co_return certificates_from_pem(path, pem.value());
}

asio::awaitable<Result<PrivateKey, std::string>> load_private_key(std::string path) {
  Result<Bytes, std::string> pem = co_await read_file(path);
  if (!pem.ok()) co_return fail(fmt::format("{}: {}", path, pem.error()));
  co_return private_key_from_pem(path, pem.value());
}

asio::awaitable<Result<std::shared_ptr<const TlsSettings>, std::string>> build_tls_settings(
    TlsOptions options) {
  Result<std::vector<Bytes>, std::string> chain = co_await load_certificates(options.cert);
  if (!chain.ok()) co_return fail(std::move(chain).error());
  Result<PrivateKey, std::string> key = co_await load_private_key(options.key);
  if (!key.ok()) co_return fail(std::move(key).error());
  std::optional<std::vector<Bytes>> authorities;
  // A `ca` file without certificates is an error from load_certificates, not a fall back to the
  // platform's roots.
  if (options.ca) {
    Result<std::vector<Bytes>, std::string> loaded = co_await load_certificates(*options.ca);
    if (!loaded.ok()) co_return fail(std::move(loaded).error());
    authorities = std::move(loaded).value();
  }
  co_return tls_settings_from_der(chain.value(), key.value(), authorities,
                                  options.ca.value_or(std::string()), options.require_client_cert);
}

Result<std::shared_ptr<const TlsSettings>, std::string> tls_settings_from_der(
    const std::vector<Bytes>& chain, const PrivateKey& key,
    const std::optional<std::vector<Bytes>>& authorities, std::string_view ca_path,
    bool require_client_cert) {
  // Stays null without authorities, which selects the platform's roots. A list that is present but
  // empty gives an empty store, under which no peer verifies.
  Store roots;
  if (authorities) {
    roots.reset(X509_STORE_new());
    for (const Bytes& der : *authorities) {
      auto anchor = parse_certificate(der);
      // Clears leftovers so that library_error reports why the store refused the certificate; a
      // parse error already has its text in `anchor`.
      ERR_clear_error();
      if (!anchor.ok() || X509_STORE_add_cert(roots.get(), anchor.value().get()) != 1) {
        return fail(fmt::format("{}: {}", ca_path, anchor.ok() ? library_error() : anchor.error()));
      }
    }
  }

  Identity identity;
  // `chain` must hold at least one certificate, the leaf first; certificates_from_pem refuses an
  // empty one.
  QUORL_ASSIGN_OR_RETURN(identity.leaf, parse_certificate(chain.front()));
  identity.intermediates.reset(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) {
    QUORL_ASSIGN_OR_RETURN(Certificate intermediate, parse_certificate(chain[i]));
    // The stack takes over the certificate, and ChainFree releases it later.
    sk_X509_push(identity.intermediates.get(), intermediate.release());
  }
  QUORL_ASSIGN_OR_RETURN(identity.key, parse_key(key));

  QUORL_ASSIGN_OR_RETURN(auto client, client_context(identity, roots.get()));
  QUORL_ASSIGN_OR_RETURN(auto server, server_context(identity, roots.get(), require_client_cert));
  return std::make_shared<const TlsSettings>(TlsSettings{std::move(client), std::move(server)});
}

asio::awaitable<Result<ByteStream, std::string>> tls_connect(asio::ip::tcp::socket socket,
                                                             asio::ssl::context& client) {
  auto stream = std::make_unique<TlsStream>(std::move(socket), client);
  // The name travels in the first handshake message, so it must be set before the handshake
  // starts. This only announces it; comparing the certificate with it is set up in trust_platform.
  if (SSL_set_tlsext_host_name(stream->native_handle(), kServerName) != 1) {
    return failed_handshake(library_error());
  }
  return handshake(std::move(stream), TlsStream::client);
}

asio::awaitable<Result<ByteStream, std::string>> tls_accept(asio::ip::tcp::socket socket,
                                                            asio::ssl::context& server) {
  return handshake(std::make_unique<TlsStream>(std::move(socket), server), TlsStream::server);
}

}  // namespace quorl
