#pragma once

// Reads a Squish base the way a message reader does, through its index,
// for end-to-end checks of what the binary stored.

#include <string>
#include <vector>

#include "msgbase/squish_format.h"

namespace kv::test {

struct StoredMessage {
  SquishMessageHeader header;
  std::string control;  // kludge lines, each starting with 01
  std::string text;
  uint32_t unique_id = 0;
};

// The messages of the base at `path` (without extension) in index order;
// an empty list when the base does not exist.
std::vector<StoredMessage> ReadSquish(const std::string& path);

}  // namespace kv::test
