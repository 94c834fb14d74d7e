// Certificates for TLS tests, made at test time with the openssl command line
// in a temporary directory that goes with the object. Nothing generated is
// kept in the repository.
//
// Files, each a certificate "<name>.pem" with its key "<name>.key" (PKCS#8):
//   ca                       the authority of the test cluster
//   node_a, node_b           nodes signed by ca, named node-a.example and
//                            node-b.example, for servers and clients
//   named                    signed by ca, named quorl.invalid (the one
//                            server name of every node)
//   stranger_ca, stranger    another authority and a node it signed
//   expired                  signed by ca, no longer valid
//   client_only              signed by ca, for client authentication only
// and node_a.rsa.pem/.key (an RSA key in PKCS#1 form), node_a.sec1.key (its
// EC key in SEC1 form) and node_a.encrypted.key (encrypted PKCS#8).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorl::testing {

class Certificates {
 public:
  Certificates() {
    char pattern[] = "/tmp/quorl-certificates-XXXXXX";
    if (!mkdtemp(pattern)) stop("no temporary directory");
    directory_ = pattern;
    authority("ca");
    authority("stranger_ca");
    node("node_a", "ca", "DNS:node-a.example", "serverAuth,clientAuth", 365);
    node("node_b", "ca", "DNS:node-b.example", "serverAuth,clientAuth", 365);
    node("named", "ca", "DNS:quorl.invalid", "serverAuth,clientAuth", 365);
    node("stranger", "stranger_ca", "DNS:node-a.example", "serverAuth,clientAuth", 365);
    node("expired", "ca", "DNS:node-a.example", "serverAuth,clientAuth", -1);
    node("client_only", "ca", "DNS:node-a.example", "clientAuth", 365);
    openssl("genrsa -traditional -out node_a.rsa.key 2048");
    openssl("req -new -key node_a.rsa.key -out node_a.rsa.csr -subj /CN=node_a.rsa");
    sign("node_a.rsa", "ca", "DNS:node-a.example", "serverAuth,clientAuth", 365);
    openssl("ec -in node_a.key -out node_a.sec1.key");
    openssl("pkcs8 -topk8 -in node_a.key -out node_a.encrypted.key -passout pass:secret");
  }

  ~Certificates() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  std::string path(std::string_view file) const { return (directory_ / file).string(); }

  std::string read(std::string_view file) const {
    std::ifstream in(path(file), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Writes `content` to a new file of the directory and returns its path.
  std::string write(std::string_view file, std::string_view content) const {
    std::ofstream(path(file), std::ios::binary) << content;
    return path(file);
  }

 private:
  [[noreturn]] static void stop(std::string_view why) {
    std::fprintf(stderr, "test certificates: %.*s\n", static_cast<int>(why.size()), why.data());
    std::abort();
  }

  void openssl(const std::string& arguments) const {
    const std::string command =
        fmt::format("cd '{}' && openssl {} >openssl.log 2>&1", directory_.string(), arguments);
    if (std::system(command.c_str()) != 0) stop(fmt::format("openssl {} failed", arguments));
  }

  void authority(const std::string& name) const {
    openssl(fmt::format(
        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {0}.key "
        "-out {0}.pem -days 3650 -subj /CN={0} -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign",
        name));
  }

  void node(const std::string& name, const std::string& signer, const std::string& names,
            const std::string& uses, int days) {
    openssl(fmt::format(
        "req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {0}.key "
        "-out {0}.csr -subj /CN={0}",
        name));
    sign(name, signer, names, uses, days);
  }

  void sign(const std::string& name, const std::string& signer, const std::string& names,
            const std::string& uses, int days) {
    write(name + ".ext", fmt::format("basicConstraints=CA:FALSE\nsubjectAltName={}\n"
                                     "extendedKeyUsage={}\n",
                                     names, uses));
    openssl(fmt::format("x509 -req -in {0}.csr -CA {1}.pem -CAkey {1}.key -set_serial {2} "
                        "-days {3} -extfile {0}.ext -out {0}.pem",
                        name, signer, ++serial_, days));
  }

  std::filesystem::path directory_;
  int serial_ = 0;
};

}  // namespace quorl::testing
