#pragma once

// The binkd mailer for end-to-end tests: a configuration for one node of
// a two-node loopback network and the program's location.

#include <string>

#include "run/address.h"

namespace kv::test {

// The installed binkd, or "" when it is not installed.
std::string BinkdProgram();

struct BinkdNode {
  FtnAddress address;
  std::string outbound;  // the BinkleyTerm outbound of the default zone, without "/"
  std::string inbound;   // with "/"
  std::string log;
  int listen_port = 0;  // 0: no server port of its own
  FtnAddress peer;
  int peer_port = 0;  // 0: the peer is not called
  std::string password;
};

// The text of a binkd configuration file for the node.
std::string BinkdConfig(const BinkdNode& n);

}  // namespace kv::test
