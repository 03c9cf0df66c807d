#pragma once

#include <string>
#include <vector>

#include "tests/support/peer_servers.h"

namespace korvel::testing {

// A CA, an intermediate under it and leaves issued by the intermediate, made with
// the openssl command line in a fresh directory.
struct TestPki {
  std::string dir;
  std::string ca_pem;            // the root
  std::string intermediate_pem;  // sent by servers after their leaf
  std::string ca_text;           // contents of ca_pem

  // A leaf "<name>.pem"/"<name>.key" valid for the subjectAltName list, e.g.
  // "DNS:dial.test,IP:127.0.0.1". `self_signed` makes a leaf of no CA at all;
  // `by_root` one issued by the root itself.
  Error MakeLeaf(const std::string& name, const std::string& san, bool self_signed = false,
                 bool by_root = false) const;
  std::string Cert(const std::string& name) const { return dir + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir + "/" + name + ".key"; }
};

Result<TestPki> MakeTestPki();

// openssl s_server on a free loopback port serving `leaf` with the intermediate,
// plus the given extra arguments; it runs in the PKI's directory (so -WWW serves
// files from there) and is stopped by its PID.
Result<RunningPeer> StartSServer(const TestPki& pki, const std::string& leaf,
                                 const std::vector<std::string>& extra = {});

}  // namespace korvel::testing
