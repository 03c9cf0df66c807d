/*
 * Makes a throwaway certificate chain with the openssl command line and runs openssl s_server on
 * it. MakeTestPki comes first: it writes the root's and the intermediate's keys and certificates
 * into a fresh directory. MakeLeaf then signs leaves with those keys, and StartSServer serves a
 * leaf that must already exist there. The steps share nothing but files in that directory, found
 * by name, and report failure as an Error or Result.
 */
#include "tests/tls/tls_peers.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// The paths are made by MakeTempDir, so they need no quoting beyond this.
Error run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  // system() gives -1 when no child could be made and otherwise a wait status, so the exit code is
  // read only once WIFEXITED holds. A shell ended by a signal counts as failed.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("command failed: {}", command);
  }
  return Error();
}

constexpr const char* kKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

}  // namespace

Error TestPki::MakeLeaf(const std::string& name, const std::string& san, bool self_signed,
                        bool by_root) const {
  const std::string ext = dir + "/" + name + ".ext";
  // The stream is a temporary, so the file is flushed and closed at the semicolon, before openssl
  // reads it.
  std::ofstream(ext) << "basicConstraints=critical,CA:FALSE\n"
                     << "keyUsage=critical,digitalSignature\n"
                     << "extendedKeyUsage=serverAuth\n"
                     << "subjectAltName=" << san << "\n";
  if (self_signed) {
    return run("openssl req -x509 " + std::string(kKey) + " -keyout " + Key(name) + " -out " +
               Cert(name) + " -days 2 -subj /CN=" + name + " -addext subjectAltName=" + san +
               " -addext extendedKeyUsage=serverAuth");
  }
  if (Error err = run("openssl req -new " + std::string(kKey) + " -keyout " + Key(name) + " -out " +
                      dir + "/" + name + ".csr -subj /CN=" + name)) {
    return err;
  }
  // One word picks both the certificate and the key: with by_root the leaf is signed by ca.pem and
  // ca.key, otherwise by intermediate.pem and intermediate.key.
  const std::string issuer = by_root ? "ca" : "intermediate";
  return run("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + dir + "/" + issuer +
             ".pem -CAkey " + dir + "/" + issuer + ".key -CAcreateserial -days 2 -out " +
             Cert(name) + " -extfile " + ext);
}

Result<TestPki> MakeTestPki() {
  TestPki pki;
  pki.dir = MakeTempDir();
  pki.ca_pem = pki.dir + "/ca.pem";
  pki.intermediate_pem = pki.dir + "/intermediate.pem";
  // pathlen:0 lets the intermediate sign leaves but no further CA.
  std::ofstream(pki.dir + "/intermediate.ext") << "basicConstraints=critical,CA:TRUE,pathlen:0\n"
                                               << "keyUsage=critical,keyCertSign,cRLSign\n"
                                               << "subjectKeyIdentifier=hash\n"
                                               << "authorityKeyIdentifier=keyid\n";
  const std::string d = pki.dir;
  // The order matters: the last command signs the second one's request with the key made by the
  // first. The first failure ends the loop.
  for (const std::string& command : {
           "openssl req -x509 " + std::string(kKey) + " -keyout " + d + "/ca.key -out " +
               pki.ca_pem + " -days 2 -subj '/CN=Korvel Test Root' -addext " +
               "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
           "openssl req -new " + std::string(kKey) + " -keyout " + d + "/intermediate.key -out " +
               d + "/intermediate.csr -subj '/CN=Korvel Test Issuer'",
           "openssl x509 -req -in " + d + "/intermediate.csr -CA " + pki.ca_pem + " -CAkey " + d +
               "/ca.key -CAcreateserial -days 2 -out " + pki.intermediate_pem + " -extfile " + d +
               "/intermediate.ext",
       }) {
    if (Error err = run(command)) return err;
  }
  std::ifstream in(pki.ca_pem);
  std::stringstream text;
  text << in.rdbuf();
  pki.ca_text = text.str();
  return pki;
}

Result<RunningPeer> StartSServer(const TestPki& pki, const std::string& leaf,
                                 const std::vector<std::string>& extra) {
  Result<uint16_t> port = FreeLoopbackPort();
  if (!port) return port.error();
  // Without -WWW or -rev, s_server relays its standard input and quits at its end:
  // give it one that stays open. Stopping the process group ends both.
  std::string command = "cd " + pki.dir + " && sleep 100000 | openssl s_server -accept 127.0.0.1:" +
                        std::to_string(*port) + " -cert " + pki.Cert(leaf) + " -key " +
                        pki.Key(leaf) + " -cert_chain " + pki.intermediate_pem;
  for (const std::string& arg : extra) command += " " + arg;
  Result<PeerProcess> process = PeerProcess::Start({"/bin/sh", "-c", command});
  if (!process) return process.error();
  // The port was chosen before the server binds it, so wait for the listener. The shell starts
  // even when openssl fails, and then only the log tells why.
  if (Error err = WaitForTcpListener(*port, 20s)) {
    return Errorf("openssl s_server did not start: {}\n{}", err, process->Log());
  }
  return RunningPeer{std::move(*process), *port};
}

}  // namespace korvel::testing
