/*
 * Checks TLS set-up and handshakes by running real connections over the loopback interface. Most
 * tests build settings from certificate files and hand two of them to session(), which runs an
 * acceptor and a dialler side by side and returns how each ended; the rest look at the loaders and
 * their error texts. A null settings pointer puts that side on plain TCP. Handshake results alone
 * are not enough, so the sides also trade a greeting and a reply, and only the dialler judges
 * whether that worked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/use_awaitable.hpp>

#include "net/tls.h"
#include "net/runtime/timer.h"
#include "testing/async.h"
#include "testing/certificates.h"

namespace quorl {
namespace {

using asio::ip::tcp;
using testing::run;
using testing::start_pool;

// The certificate files belong to the whole suite, while gtest builds a new fixture, and so a new
// pool, for each test. Files that a test writes go through the shared object, so give them names
// no other test uses.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new testing::Certificates(); }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }

  std::string path(std::string_view file) const { return files_->path(file); }

  // Takes `name`.pem and `name`.key as the pair. A failed build is recorded without stopping the
  // test and yields null, which session() then treats as a plain side, so look at the first
  // failure reported.
  std::shared_ptr<const TlsSettings> settings(std::string_view name, bool with_ca = true,
                                              bool require_client_cert = false) {
    TlsOptions options{path(std::string(name) + ".pem"), path(std::string(name) + ".key"),
                       with_ca ? std::optional(path("ca.pem")) : std::nullopt, require_client_cert};
    auto built = run(*pool_, build_tls_settings(options));
    EXPECT_TRUE(built.ok()) << built.error();
    return built.ok() ? built.value() : nullptr;
  }

  // Builds settings and returns the error of a build that must fail.
  std::string build_error(TlsOptions options) {
    auto built = run(*pool_, build_tls_settings(std::move(options)));
    // "built" stands in for an error text, so an unexpected success fails the caller's comparison
    // with a readable value.
    return built.ok() ? "built" : built.error();
  }

  static testing::Certificates* files_;
  std::shared_ptr<WorkerPool> pool_ = start_pool();
};

testing::Certificates* TlsTest::files_ = nullptr;

// What became of one connection between a dialler and an acceptor, each
// under TLS (a context) or plain (none).
struct Session {
  std::string accept_error;   // empty when the acceptor's handshake passed
  std::string connect_error;  // empty when the dialler's handshake passed
  // Stays false on any failed write or read after the handshake, even with both errors empty.
  bool exchanged = false;     // the dialler sent its greeting and read "pong"
};

// Serves a single connection and returns an empty string on success. The acceptor is held by
// reference and must outlive the coroutine; try_session keeps it in its own frame.
asio::awaitable<std::string> accept_tls_side(tcp::acceptor& acceptor, asio::ssl::context* server) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  std::optional<ByteStream> stream;
  if (server) {
    auto accepted = co_await tls_accept(std::move(socket), *server);
    if (!accepted.ok()) co_return accepted.error();
    stream.emplace(std::move(accepted).value());
  } else {
    stream.emplace(std::move(socket));
  }
  char greeting[64];
  auto [read_error, read] = co_await stream->read_some(asio::buffer(greeting));
  // A first read that fails after the handshake is reported as accept_error too; the prefix tells
  // it from a handshake error.
  if (read_error) co_return "read: " + read_error.message();
  co_await stream->write_all(asio::buffer(std::string_view("pong")));
  stream->shutdown_send();
  // Waits for the dialler to go, so that it reads the answer first.
  co_await stream->read_some(asio::buffer(greeting));
  co_return "";
}

// Returns the handshake error and whether "pong" came back. Failures after the handshake give an
// empty error with false, which keeps a late refusal by the acceptor apart from a refusal by the
// dialler.
asio::awaitable<std::pair<std::string, bool>> connect_side(tcp::endpoint to,
                                                           asio::ssl::context* client) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // A failed TCP connect throws here instead of being returned in the pair.
  co_await socket.async_connect(to, asio::use_awaitable);
  std::optional<ByteStream> stream;
  if (client) {
    auto connected = co_await tls_connect(std::move(socket), *client);
    if (!connected.ok()) co_return std::pair(connected.error(), false);
    stream.emplace(std::move(connected).value());
  } else {
    stream.emplace(std::move(socket));
  }
  // Longer than a TLS record header, so that a TLS acceptor reading it as one
  // fails at once instead of waiting for the rest.
  if (co_await stream->write_all(asio::buffer(std::string_view("greetings, acceptor")))) {
    co_return std::pair(std::string(), false);
  }
  char pong[4] = {};
  // The reply may arrive in pieces: after a read of 1 byte the next one asks for 3 at pong + 1.
  // The buffer never extends past the fourth byte, so `got` cannot exceed 4.
  std::size_t got = 0;
  while (got < 4) {
    auto [error, read] = co_await stream->read_some(asio::buffer(pong + got, 4 - got));
    if (error) co_return std::pair(std::string(), false);
    got += read;
  }
  co_return std::pair(std::string(), std::string_view(pong, 4) == "pong");
}

asio::awaitable<Session> try_session(asio::ssl::context* server, asio::ssl::context* client) {
  using namespace asio::experimental::awaitable_operators;
  // Port 0 lets the system pick a free port, which local_endpoint() then reports. The constructor
  // already listens, so the dialler may connect before the accept has started.
  tcp::acceptor acceptor(co_await asio::this_coro::executor,
                         tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Runs both sides at once and waits for both. An exception in one would cancel the other, which
  // is why the sides return refusals as values: each then gets to report its own result.
  auto both = accept_tls_side(acceptor, server) && connect_side(acceptor.local_endpoint(), client);
  const SteadyInstant deadline = deadline_after(Duration{20, 0});
  auto outcome = co_await with_deadline(deadline, std::move(both));
  // A result that arrives at or after the deadline counts as hung as well. Operations cut off by
  // the deadline could otherwise come back as plain errors and pass for the refusal a test
  // expects.
  if (!outcome || SteadyClock::now() >= deadline) throw std::runtime_error("the session hung");
  auto& [accept_error, connected] = *outcome;
  co_return Session{accept_error, connected.first, connected.second};
}

// The acceptor uses the server context and the dialler the client context, so one TlsSettings can
// serve both ends. A null context inside the settings also means plain TCP, so hand-made settings
// must fill the half their role uses.
Session session(WorkerPool& pool, const TlsSettings* server, const TlsSettings* client) {
  return run(pool, try_session(server ? server->server.get() : nullptr,
                               client ? client->client.get() : nullptr));
}

TEST_F(TlsTest, NodesSignedByOneAuthorityConnectWhateverTheirNames) {
  auto a = settings("node_a", true, true);
  auto b = settings("node_b", true, true);
  Session session_ab = session(*pool_, a.get(), b.get());
  EXPECT_EQ(session_ab.accept_error, "");
  EXPECT_EQ(session_ab.connect_error, "");
  EXPECT_TRUE(session_ab.exchanged);
  // Swapped roles exercise the other context of each node.
  EXPECT_TRUE(session(*pool_, b.get(), a.get()).exchanged);
}

TEST_F(TlsTest, EveryKeyFormLoads) {
  auto rsa = run(*pool_, build_tls_settings({path("node_a.rsa.pem"), path("node_a.rsa.key"),
                                             path("ca.pem"), false}));
  ASSERT_TRUE(rsa.ok()) << rsa.error();
  // Pairs the ordinary node_a certificate with its key in another form, so the exchange also shows
  // that the two still match.
  auto sec1 = run(*pool_, build_tls_settings({path("node_a.pem"), path("node_a.sec1.key"),
                                              path("ca.pem"), false}));
  ASSERT_TRUE(sec1.ok()) << sec1.error();
  auto b = settings("node_b");
  EXPECT_TRUE(session(*pool_, rsa.value().get(), b.get()).exchanged);
  EXPECT_TRUE(session(*pool_, sec1.value().get(), b.get()).exchanged);
}

// A dialler with `ca` refuses an acceptor that another authority signed, an
// expired one and one whose certificate is not for servers.
TEST_F(TlsTest, TheDiallerVerifiesChainTimeAndPurpose) {
  auto dialler = settings("node_a");
  for (const char* acceptor : {"stranger", "expired", "client_only"}) {
    // These acceptors verify nobody, so only the dialler can refuse. The build itself must
    // succeed, even for the expired certificate: the judgement belongs to the handshake.
    auto server = run(*pool_, build_tls_settings({path(std::string(acceptor) + ".pem"),
                                                  path(std::string(acceptor) + ".key"),
                                                  std::nullopt, false}));
    ASSERT_TRUE(server.ok()) << server.error();
    Session refused = session(*pool_, server.value().get(), dialler.get());
    EXPECT_NE(refused.connect_error, "") << acceptor;
    EXPECT_FALSE(refused.exchanged) << acceptor;
  }
}

// Under TLS 1.3 the dialler learns of the refusal at its first read.
TEST_F(TlsTest, RequireClientCertVerifiesTheDialler) {
  auto acceptor = settings("node_a", true, true);
  auto stranger = settings("stranger");
  // connect_error is left unchecked because the dialler's handshake may already have passed when
  // the acceptor refuses it.
  Session refused = session(*pool_, acceptor.get(), stranger.get());
  EXPECT_NE(refused.accept_error, "");
  EXPECT_FALSE(refused.exchanged);

  // A dialler without a certificate of its own.
  auto bare = std::make_shared<asio::ssl::context>(asio::ssl::context::tlsv13_client);
  bare->load_verify_file(path("ca.pem"));
  bare->set_verify_mode(asio::ssl::verify_peer);
  TlsSettings anonymous{bare, nullptr};
  Session without = session(*pool_, acceptor.get(), &anonymous);
  EXPECT_NE(without.accept_error, "");
  EXPECT_FALSE(without.exchanged);
}

TEST_F(TlsTest, WithoutRequireClientCertNoCertificateIsAsked) {
  auto acceptor = settings("node_a", true, false);
  // It trusts the acceptor, but its own certificate comes from another
  // authority: nobody looks at it.
  auto dialler = run(*pool_, build_tls_settings({path("stranger.pem"), path("stranger.key"),
                                                 path("ca.pem"), false}));
  ASSERT_TRUE(dialler.ok()) << dialler.error();
  EXPECT_TRUE(session(*pool_, acceptor.get(), dialler.value().get()).exchanged);
}

// Without `ca` the platform's roots decide (here the test authority, through
// SSL_CERT_FILE), and every certificate must name the one server name: a
// certificate the authority issued for another name cannot join.
TEST_F(TlsTest, WithoutCaTheServerNameIsChecked) {
  // The variable is process-wide, so it is set just around the two builds. The sessions run after
  // it is gone and rely on roots taken in while building.
  setenv("SSL_CERT_FILE", path("ca.pem").c_str(), 1);
  auto named = settings("named", false, true);
  auto other_name = settings("node_a", false, true);
  unsetenv("SSL_CERT_FILE");

  Session joined = session(*pool_, named.get(), named.get());
  EXPECT_EQ(joined.connect_error, "");
  EXPECT_TRUE(joined.exchanged);
  // The wrong name is tried in both roles: first the dialler refuses the acceptor, then the
  // acceptor refuses the dialler.
  EXPECT_NE(session(*pool_, other_name.get(), named.get()).connect_error, "");
  Session client_refused = session(*pool_, named.get(), other_name.get());
  EXPECT_NE(client_refused.accept_error, "");
  EXPECT_FALSE(client_refused.exchanged);
}

TEST_F(TlsTest, OnlyTls13IsSpoken) {
  auto node = settings("node_b", true, false);
  // Limited to TLS 1.2 but holding a certificate the dialler trusts, so the version is what makes
  // the handshake fail.
  auto old_server = std::make_shared<asio::ssl::context>(asio::ssl::context::tlsv12_server);
  old_server->use_certificate_chain_file(path("node_a.pem"));
  old_server->use_private_key_file(path("node_a.key"), asio::ssl::context::pem);
  TlsSettings old_acceptor{nullptr, old_server};
  EXPECT_NE(session(*pool_, &old_acceptor, node.get()).connect_error, "");

  auto old_client = std::make_shared<asio::ssl::context>(asio::ssl::context::tlsv12_client);
  TlsSettings old_dialler{old_client, nullptr};
  Session refused = session(*pool_, node.get(), &old_dialler);
  EXPECT_NE(refused.accept_error, "");
  EXPECT_FALSE(refused.exchanged);
}

TEST_F(TlsTest, PlainAndTlsPeersDoNotMeet) {
  auto node = settings("node_a");
  Session plain_dialler = session(*pool_, node.get(), nullptr);
  EXPECT_NE(plain_dialler.accept_error, "");
  EXPECT_FALSE(plain_dialler.exchanged);
  // The plain acceptor takes the first handshake bytes for a greeting and answers "pong". Those 4
  // bytes are shorter than the 5-byte TLS record header, so the dialler fails once the acceptor's
  // sending ends, not on the reply itself.
  Session plain_acceptor = session(*pool_, nullptr, node.get());
  EXPECT_NE(plain_acceptor.connect_error, "");
  EXPECT_FALSE(plain_acceptor.exchanged);
}

TEST_F(TlsTest, LoadersSkipOtherSections) {
  const std::string key_then_cert =
      files_->write("key_then_cert.pem", files_->read("node_a.key") + files_->read("node_a.pem") +
                                             files_->read("ca.pem"));
  auto certificates = run(*pool_, load_certificates(key_then_cert));
  ASSERT_TRUE(certificates.ok()) << certificates.error();
  // The node's certificate and the authority's; the key in front is passed over.
  EXPECT_EQ(certificates->size(), 2u);

  // Two keys follow the certificate, and the first one, in SEC1 form, must win over the RSA key
  // behind it.
  const std::string cert_then_keys = files_->write(
      "cert_then_keys.pem", files_->read("node_a.pem") + files_->read("node_a.sec1.key") +
                                files_->read("node_a.rsa.key"));
  auto key = run(*pool_, load_private_key(cert_then_keys));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->form, KeyForm::kSec1Ec);
}

TEST_F(TlsTest, LoadErrorsHaveTheirTexts) {
  const std::string cert = path("node_a.pem");
  const std::string key = path("node_a.key");
  // Each case spoils one file and keeps the others usable, so the expected text does not depend on
  // the order in which the files are loaded.
  EXPECT_EQ(build_error({key, key, std::nullopt, false}), key + " holds no certificate");
  EXPECT_EQ(build_error({cert, path("node_a.encrypted.key"), std::nullopt, false}),
            path("node_a.encrypted.key") + " holds no private key");
  EXPECT_EQ(build_error({cert, path("missing.key"), std::nullopt, false}),
            path("missing.key") + ": No such file or directory");
  EXPECT_EQ(build_error({cert, key, path("missing.pem"), false}),
            path("missing.pem") + ": No such file or directory");
  const std::string unended = files_->write("unended.pem", "-----BEGIN CERTIFICATE-----\nYWJj\n");
  EXPECT_EQ(build_error({unended, key, std::nullopt, false}),
            unended + ": section \"CERTIFICATE\" has no END line");
}

TEST_F(TlsTest, UnusableFilesFailWithTheLibrarysText) {
  const std::string key = path("node_a.key");
  // The BEGIN and END lines are in order, so the failure comes from the content between them.
  const std::string junk_ca =
      files_->write("junk_ca.pem", "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n");
  const std::string error = build_error({path("node_a.pem"), key, junk_ca, false});
  EXPECT_TRUE(error.starts_with(junk_ca + ": ")) << error;
  // The 2 is the length of ": ", so some text must follow the path; its wording is the library's
  // and is not pinned.
  EXPECT_GT(error.size(), junk_ca.size() + 2);

  // Both files load on their own, but the key belongs to another node's certificate.
  const std::string mismatch = build_error({path("node_a.pem"), path("node_b.key"), std::nullopt, false});
  EXPECT_NE(mismatch, "built");
  EXPECT_FALSE(mismatch.empty());
}

}  // namespace
}  // namespace quorl
