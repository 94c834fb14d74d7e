// TLS for node connections: the options naming the PEM files, their loading,
// and the client and server configurations built from them.
//
// Every session is TLS 1.3. A dialler opens its session for one server name
// that every node uses, kTlsServerName, under the reserved ".invalid" suffix
// so that no public authority can issue a certificate for it. How each side
// verifies the other:
//  - with `ca`: the peer's chain must lead to a `ca` certificate, be valid
//    now and be meant for its use (server or client authentication); names
//    are not compared, so nodes may carry certificates of their own names;
//  - without `ca`: the chain must lead to the platform's trusted roots and
//    the certificate must name kTlsServerName;
//  - an acceptor asks the dialler for a certificate only with
//    `require_client_cert`, and then verifies it the same way.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "net/byte_stream.h"

namespace quorl {

inline constexpr std::string_view kTlsServerName = "quorl.invalid";

struct TlsOptions {
  std::string cert;  // PEM: the node's certificate, then its intermediates
  std::string key;   // PEM: its private key
  std::optional<std::string> ca;  // PEM: the authorities that sign the nodes
  bool require_client_cert = false;
};

enum class KeyForm { kPkcs1Rsa, kPkcs8, kSec1Ec };

struct PrivateKey {
  KeyForm form;
  Bytes der;
};

// Shared and never changed once built.
struct TlsSettings {
  std::shared_ptr<asio::ssl::context> client;
  std::shared_ptr<asio::ssl::context> server;
};

// Every "CERTIFICATE" section of the PEM file, in file order (DER).
asio::awaitable<Result<std::vector<Bytes>, std::string>> load_certificates(std::string path);

// The first "RSA PRIVATE KEY", "PRIVATE KEY" or "EC PRIVATE KEY" section.
asio::awaitable<Result<PrivateKey, std::string>> load_private_key(std::string path);

// The same from the file's bytes; `path` only names the file in errors.
Result<std::vector<Bytes>, std::string> certificates_from_pem(std::string_view path, ByteView pem);
Result<PrivateKey, std::string> private_key_from_pem(std::string_view path, ByteView pem);

// Loads the files and builds both configurations; the error is the text a
// start that fails on it reports.
asio::awaitable<Result<std::shared_ptr<const TlsSettings>, std::string>> build_tls_settings(
    TlsOptions options);

// The same from what the files hold: the certificate chain, the key and the
// authorities of `ca` when given (whose path names the file in errors).
Result<std::shared_ptr<const TlsSettings>, std::string> tls_settings_from_der(
    const std::vector<Bytes>& chain, const PrivateKey& key,
    const std::optional<std::vector<Bytes>>& authorities, std::string_view ca_path,
    bool require_client_cert);

// The dialler's TLS handshake on a connected socket, for kTlsServerName.
// Under TLS 1.3 an acceptor that refuses the dialler's certificate says so
// only at the dialler's first read, not here.
asio::awaitable<Result<ByteStream, std::string>> tls_connect(asio::ip::tcp::socket socket,
                                                             asio::ssl::context& client);

// The acceptor's TLS handshake on an accepted socket.
asio::awaitable<Result<ByteStream, std::string>> tls_accept(asio::ip::tcp::socket socket,
                                                            asio::ssl::context& server);

}  // namespace quorl
