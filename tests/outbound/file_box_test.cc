/*
 * Checks how the directory name of a link's file box is built in each style, and which setting
 * decides where the box lies.
 */
#include "outbound/file_box.h"

#include <gtest/gtest.h>

#include "outbound_fixture.h"

namespace kv {
namespace {

using test::A;

TEST(FileBox, NamesByBoxStyle) {
  // Style 0 gives 28 the digit S, so net 5020 becomes 4SS and node 12 becomes 00C.
  struct Case {
    FtnAddress link;
    uint16_t style;
    bool hold;
    const char* suffix;
    const char* want;
  } cases[] = {
      // 5020 = 4 * 1024 + 28 * 32 + 28 in base 32.
      {A(2, 5020, 1, 5), 0, false, "", "024SS001.05/"},
      {A(2, 5020, 1, 5), 0, true, "", "024SS001.05H/"},
      {A(2, 5020, 12), 0, false, "", "024SS00C.00/"},
      {A(2, 5020, 1, 5), 1, false, "", "2.5020.1.5/"},
      {A(2, 5020, 1), 1, true, "", "2.5020.1.0.H/"},
      {A(2, 5020, 1), 2, false, "fido", "fido.2.5020.1.0.Normal/"},
      {A(2, 5020, 1), 2, true, "fido", "fido.2.5020.1.0.Hold/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileBoxName(c.link, c.style, c.hold, c.suffix), c.want) << c.want;
}

TEST(FileBox, AdvancedDirectoryComesFirst) {
  Config cfg;
  // Set without a trailing slash; FileBoxDir must add it when joining.
  cfg.file_boxes = "/fido/boxes";
  LinkSettings s;
  s.address = A(2, 5020, 1);
  s.box_style = 1;
  EXPECT_EQ(FileBoxDir(cfg, s), "/fido/boxes/2.5020.1.0/");
  // The advanced directory replaces the whole path, so box_style no longer has a say.
  s.advanced_dir = "/fido/special/";
  EXPECT_EQ(FileBoxDir(cfg, s), "/fido/special/");
}

}  // namespace
}  // namespace kv
