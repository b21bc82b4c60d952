/*
 * Builds the text of a binkd configuration from a BinkdNode, one directive per line, and finds the
 * program through the shared search helper. Nothing is written to disk here.
 */
#include "support/binkd.h"

#include "support/child_process.h"

namespace kv::test {

std::string BinkdProgram() { return FindProgram("binkd"); }

std::string BinkdConfig(const BinkdNode& n) {
  std::string text;
  text += "domain fidonet " + n.outbound + " " + std::to_string(n.address.zone) + "\n";
  text += "address " + ToShortString(n.address) + "@fidonet\n";
  text += "sysname \"Test node " + ToShortString(n.address) + "\"\n";
  text += "sysop \"Test Sysop\"\n";
  text += "location \"Loopback\"\n";
  text += "nodeinfo 115200,TCP,BINKP\n";
  if (n.listen_port != 0) text += "iport " + std::to_string(n.listen_port) + "\n";
  // Both inbound directives name the same directory, so received files land there whether or not
  // the session was password-protected.
  text += "inbound " + n.inbound + "\n";
  text += "inbound-nonsecure " + n.inbound + "\n";
  text += "log " + n.log + "\n";
  text += "loglevel 6\n";
  text += "conlog 4\n";
  text += "try 1\n";
  // A peer port of 0 puts "-" where the host would be, which leaves binkd no address to call.
  text += "node " + ToShortString(n.peer) + "@fidonet " +
          (n.peer_port != 0 ? "127.0.0.1:" + std::to_string(n.peer_port) : std::string("-")) + " " +
          n.password + "\n";
  return text;
}

}  // namespace kv::test
