#pragma once

// The messages of an area of either format as a message reader shows
// them, read straight from the base's files (squish_reader, jam_reader),
// in one form for both: what a sysop compares between a Squish area and a
// JAM area holding the same mail.

#include <string>
#include <vector>

#include "config/config.h"

namespace kv::test {

struct AreaMessageView {
  std::string from, to, subject;
  std::string origin, destination;  // "zone:net/node[.point]"
  uint16_t attributes = 0;          // the FTS-0001 bits
  bool scanned = false;             // exported by the scan
  uint32_t written = 0;             // DOS stamp of the date written
  // Places in the reply chain, as positions in the area's list; -1 for
  // none or for a message that is not in the list.
  long reply_to = -1;
  std::vector<long> replies;
  std::string control;  // the kludge lines, each starting with 01
  std::string text;     // with its SEEN-BY and PATH lines at the end

  // Every field, one text: what two views must share.
  std::string Describe() const;
};

// The messages of the base at `path` (without extension) kept in
// `format`, in index order; deleted JAM messages are left out, as readers
// skip them. Empty when there is no base.
std::vector<AreaMessageView> ViewArea(const std::string& path, AreaFormat format);

// Describe() of every message of ViewArea, numbered.
std::string DescribeArea(const std::string& path, AreaFormat format);

// The subjects of ViewArea, in order.
std::vector<std::string> AreaSubjects(const std::string& path, AreaFormat format);

}  // namespace kv::test
