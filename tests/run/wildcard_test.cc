#include "run/wildcard.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(WildcardMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "A", false},
      {"*", "", true},
      {"*", "SCI.PHYSICS", true},
      {"FIDO.TEST", "fido.test", true},
      {"FIDO.TEST", "FIDO.TESTS", false},
      {"fido.test", "fido", false},
      {"SCI.*", "sci.physics", true},
      {"FIDO.*", "FIDO.", true},
      {"FIDO.*", "FIDONET.TEST", false},
      {"sci.*", "SCI", false},  // "." is not passed over when the name ends
      {"F?DO", "FIDO", true},
      {"F?DO", "FDO", false},
      {"FIDO?", "FIDO", true},    // a used-up name passes over "?"
      {"FIDO*?*", "FIDO", true},  // and "*"
      {"ab?", "abcd", false},
      {"*.PHYSICS", "sci.physics", true},
      {"*.TEST", "FIDOTEST", false},
      {"*.TEST", "A.B.TEST", false},  // no backtracking: the first "." is taken
      {"*S", "sci.physics", false},   // "*S" stops at the first S
      {"**x", "abx", true},
      {"*?x", "abx", false},  // "*?" takes nothing, "?" takes "a", "x" meets "b"
      {"*?", "A", true},
      {"R*.*", "RU.FIDO", true},
      {"R*.*", "RUFIDO", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

}  // namespace
}  // namespace kv
