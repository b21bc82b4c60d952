#include "run/msgid.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(MsgidTest, CounterStartsAtOneAndRisesPerSerial) {
  MsgidCounter c;
  EXPECT_EQ(NextMsgidSerial(c, 1000), 1001u);
  EXPECT_EQ(NextMsgidSerial(c, 1000), 1002u);
  // A later second does not reset the counter.
  EXPECT_EQ(NextMsgidSerial(c, 2000), 2003u);
  EXPECT_EQ(c.next, 4u);
}

TEST(MsgidTest, SerialWrapsAndIsPrintedAsEightLowercaseHexDigits) {
  MsgidCounter c;
  c.next = 2;
  EXPECT_EQ(NextMsgidSerial(c, static_cast<time_t>(0xFFFFFFFFu)), 1u);
  struct {
    uint32_t serial;
    const char* text;
  } cases[] = {{0, "00000000"}, {0xABCDEF, "00abcdef"}, {0xFFFFFFFFu, "ffffffff"}};
  for (const auto& c2 : cases) EXPECT_EQ(MsgidSerialText(c2.serial), c2.text) << c2.text;
}

}  // namespace
}  // namespace kv
