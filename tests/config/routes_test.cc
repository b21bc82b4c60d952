/*
 * Feeds small routing files to ReadRouteCfg and checks the lists it fills in cfg.routes, then the
 * answers of Lookup and NoTouch. The rest of the configuration load is not run, so the fixture
 * supplies the main address that short addresses need. A Route line holds its target first and the
 * patterns sent there after it.
 */
#include "config/routes.h"

#include <gtest/gtest.h>

#include "config/config_fixture.h"
#include "run/text.h"

namespace kv {
namespace {

FtnAddress A(uint16_t z, uint16_t n, uint16_t f, uint16_t p = 0) { return {z, n, f, p}; }

std::string Show(const std::optional<FtnAddress>& a) { return a ? ToString(*a) : "none"; }

class RouteCfg : public test::ConfigTest {
 protected:
  // Has to be in place before Read, which completes short addresses from it.
  RouteCfg() { cfg.addresses.Add(A(2, 5020, 100)); }

  void Read(const std::string& text, std::string* screen = nullptr) {
    Write("route.cfg", text);
    Captured(screen, [&] { ReadRouteCfg(run.io(), run.addresses, cfg); });
  }

  Config cfg;
};

TEST_F(RouteCfg, ShortAddressesAreRelativeToTheMainAddressThenEachOther) {
  // Each address fills its gaps from the one before: after 2:5020/2, .1 is 2:5020/2.1, 3 is
  // 2:5020/3 with the point back at 0, and :5040/5 keeps only the zone.
  Read(
      "Route 2:5020/1 5030/*\r\n"
      "Route 2:5020/2 .1 3 :5040/5\r\n");
  ASSERT_EQ(cfg.routes.routes.size(), 2u);
  const AddressList& first = cfg.routes.routes[0];
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(ToString(first[0].address), "2:5020/1.0");
  EXPECT_EQ(ToString(first[1].address), "2:5030/65535.65535");
  std::vector<std::string> second;
  for (const AddressEntry& e : cfg.routes.routes[1]) second.push_back(ToString(e.address));
  EXPECT_EQ(second,
            (std::vector<std::string>{"2:5020/2.0", "2:5020/2.1", "2:5020/3.0", "2:5040/5.0"}));
}

TEST_F(RouteCfg, Lookup) {
  Read(
      "; routing\n"
      "Route 2:5020/1 5030/* 2:5040/*\n"
      "Route Hold 2:5020/9 2:*\n"  // not an address: ignored
      "Route 2:5020/2 5030/7 2:*\n"
      "Direct 2:5030/7 2:5070/*\n"
      "Direct 1:*\n"
      "NoTouch 2:5050/1.*\n");
  // Direct patterns are tried first and return the destination itself; then the first matching
  // Route entry wins. So 2:5030/8 goes to 2:5020/1 although the later 2:* matches it as well,
  // while 2:5060/1 gets as far as that 2:* entry.
  struct Case {
    const char* name;
    FtnAddress dest;
    const char* via;
  } cases[] = {
      {"Direct wins over a route entry", A(2, 5030, 7), "2:5030/7.0"},
      {"routed through the first entry", A(2, 5030, 8), "2:5020/1.0"},
      {"pattern of a later zone-wide entry", A(2, 5060, 1), "2:5020/2.0"},
      {"the target itself matches its entry", A(2, 5020, 1), "2:5020/1.0"},
      {"direct net", A(2, 5070, 77), "2:5070/77.0"},
      {"second Direct line adds", A(1, 1, 1), "1:1/1.0"},
      {"no route", A(3, 1, 1), "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(cfg.routes.Lookup(c.dest)), c.via) << c.name;
  EXPECT_TRUE(cfg.routes.NoTouch(A(2, 5050, 1, 3)));
  EXPECT_FALSE(cfg.routes.NoTouch(A(2, 5050, 2, 3)));
  EXPECT_EQ(cfg.routes.routes.size(), 2u) << "the Hold line made no entry";
}

TEST_F(RouteCfg, DirectBeatsARouteEntry) {
  // The Direct line comes second and still wins, so the order of the two kinds of line does not
  // matter.
  Read("Route 2:5020/1 2:5030/*\nDirect 2:5030/7\n");
  EXPECT_EQ(Show(cfg.routes.Lookup(A(2, 5030, 7))), "2:5030/7.0");
  EXPECT_EQ(Show(cfg.routes.Lookup(A(2, 5030, 8))), "2:5020/1.0");
}

TEST_F(RouteCfg, KeywordsArePrefixesWithCaseAndUnknownOnesAreReported) {
  std::string screen;
  // A longer word that starts with the keyword is accepted, as in Routes or NoTouchy; lower-case
  // route is not.
  Read(
      "Routes 2:5020/1 5030/*\n"
      "DirectLine 2:5040/1\n"
      "route 2:5020/3 5060/*\n"
      "Direct 2:5040/2 2:5040/2 x\n"
      "NoTouchy 2:5050/1\n",
      &screen);
  EXPECT_EQ(cfg.routes.routes.size(), 1u);
  EXPECT_EQ(cfg.routes.direct.size(), 2u) << "a repeated address is kept once, x is no address";
  EXPECT_EQ(cfg.routes.notouch.size(), 1u);
  EXPECT_EQ(screen, "Incorrect keyword \"route\" in route.cfg (line 3)\r\n");
}

TEST_F(RouteCfg, MissingFileIsFatal) {
  // The error carries the resolved path, not the bare name set here.
  cfg.routing = "none.cfg";
  auto [code, arg] = test::FatalOf([&] { ReadRouteCfg(run.io(), run.addresses, cfg); });
  EXPECT_EQ(code, FatalCode::kMissingFile);
  EXPECT_EQ(arg, Path("none.cfg"));
}

}  // namespace
}  // namespace kv
