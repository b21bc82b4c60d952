#pragma once

// Configuration lines that the in-process test nodes share.

#include <string>

namespace kv::test {

// The log (level 20) and a dupe ring of 100, and the netmail directory,
// BadArea and DupeArea below the node directory `d` (ending in "/"), in
// this order: the lines after the node's address and directories.
inline std::string CommonNodeLines(const std::string& d) {
  return "LogFile " + d + "kelvane.log\r\nLogLevel 20\r\nDuplicates 100\r\nNetArea NETMAIL " + d +
         "net\r\nBadArea BAD " + d + "msg/bad\r\nDupeArea DUPES " + d + "msg/dupes\r\n";
}

}  // namespace kv::test
