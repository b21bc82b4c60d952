/*
 * Checks how gate rules are matched and how they decide the origin address for a link. The first
 * cases try the parts of a rule alone: the area by mask or by group, then the address patterns.
 * ChooseOrigin then gets whole rules through the config, where their order matters, and falls back
 * on our own addresses when no rule supplies one. The last case takes the point out of MSGID and
 * origin lines, which is plain text work without any rule.
 */
#include "outbound/domain_gate.h"

#include <gtest/gtest.h>

#include "ftn/point_link.h"

namespace kv {
namespace {

// A point left out is 0, and in a pattern 0 is a value to be matched, not a wildcard; that needs
// kAnyPart.
FtnAddress A(uint16_t z, uint16_t n, uint16_t f, uint16_t p = 0) { return {z, n, f, p}; }

TEST(DomainGateTest, AreaMaskRulesOfScanAndPacketWriter) {
  struct Case {
    const char* mask;
    const char* tag;
    bool scan;
    bool writer;
  };
  // Without a "*" the tag must fit to its end, letter case aside: FIDO.TEST takes fido.test but
  // refuses FIDO.TESTS. In "FIDO.*.X" the writer sees the prefix "FIDO.", which FIDO.TEST has,
  // while the scan also wants ".X" at the end.
  const Case cases[] = {
      {"FIDO.TEST", "fido.test", true, true},
      {"FIDO.TEST", "FIDO.TESTS", false, false},
      {"FIDO.*", "fido.test", true, true},
      {"FIDO*", "FIDONET", true, true},
      {"*.TEST", "FIDO.TEST", true, true},
      {"*.TEST", "FIDO.OTHER", false, true},  // the writer takes the text before "*"
      {"*", "ANY", true, true},
      {"FIDO.*.X", "FIDO.TEST", false, true},   // the writer ignores all after "*"
      {"FIDO.????", "FIDO.TEST", true, false},  // "?" is ordinary for the writer
      {"FIDO.????", "FIDO.????", true, true},
  };
  for (const Case& c : cases) {
    DomainGate g;
    g.area_mask = c.mask;
    AreaRecord area;
    area.tag = c.tag;
    // The false is the ignore-case switch for group letters. Masks disregard case without it, as
    // the first row shows.
    EXPECT_EQ(GateMatchesArea(g, area, false, GateAreaRule::kScan), c.scan)
        << "scan, mask " << c.mask << " tag " << c.tag;
    EXPECT_EQ(GateMatchesArea(g, area, false, GateAreaRule::kPacketWriter), c.writer)
        << "writer, mask " << c.mask << " tag " << c.tag;
  }
}

TEST(DomainGateTest, GroupMode) {
  DomainGate g;
  // No mask and no tag are set here, so the group letter alone has to decide.
  g.group_mode = true;
  g.groups = "AbC";
  AreaRecord area;
  struct Case {
    char group;
    bool ignore_case;
    bool want;
  };
  // With groups "AbC", 'a' and 'B' are found only when case is ignored, and 'D' not even then.
  const Case cases[] = {{'A', false, true},  {'a', false, false}, {'a', true, true},
                        {'B', false, false}, {'B', true, true},   {'D', true, false}};
  for (const Case& c : cases) {
    area.group = c.group;
    // The two rules differ in how they read masks; for groups they must agree.
    for (GateAreaRule rule : {GateAreaRule::kScan, GateAreaRule::kPacketWriter})
      EXPECT_EQ(GateMatchesArea(g, area, c.ignore_case, rule), c.want)
          << "group " << c.group << " ignore case " << c.ignore_case;
  }
}

TEST(DomainGateTest, AddressPart) {
  const FtnAddress any = A(kAnyPart, kAnyPart, kAnyPart, kAnyPart);
  struct Case {
    const char* name;
    // An empty pattern counts as not set. Beside a set pattern it adds no condition, but if both
    // are empty the gate matches nothing.
    FtnAddress origin_pattern;
    FtnAddress link_pattern;
    FtnAddress origin;
    FtnAddress link;
    bool want;
  };
  // Each pattern is compared with its own address. In "link pattern alone, other net" the origin
  // 2:5020/1 would fit the pattern, but the link 2:5030/7 is what gets tested, so the answer is
  // false.
  const Case cases[] = {
      {"neither pattern matches nothing", {}, {}, A(2, 1, 1), A(2, 1, 2), false},
      {"link pattern alone", {}, A(2, 5020, kAnyPart, kAnyPart), A(1, 1, 1), A(2, 5020, 7), true},
      {"link pattern alone, other net",
       {},
       A(2, 5020, kAnyPart, kAnyPart),
       A(2, 5020, 1),
       A(2, 5030, 7),
       false},
      {"origin pattern alone", A(2, 5020, 1, kAnyPart), {}, A(2, 5020, 1, 5), A(1, 1, 1), true},
      {"origin pattern, wrong origin", A(2, 5020, 1, 0), {}, A(2, 5020, 1, 5), A(1, 1, 1), false},
      {"both, both match", any, A(2, 5020, 1, 0), A(3, 3, 3), A(2, 5020, 1), true},
      {"both, link fails", any, A(2, 5020, 1, 0), A(3, 3, 3), A(2, 5020, 2), false},
  };
  for (const Case& c : cases) {
    DomainGate g;
    g.origin_pattern = c.origin_pattern;
    g.link_pattern = c.link_pattern;
    EXPECT_EQ(GateMatchesAddresses(g, c.origin, c.link), c.want) << c.name;
  }
}

class ChooseOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zone 2 has three addresses here, zone 1 has one and zone 4 none, so the cases can tell a
    // match by net from one by zone. 2:5020/100 is both the first in the list and the area's own
    // address.
    for (FtnAddress a : {A(2, 5020, 100), A(2, 5020, 100, 5), A(2, 5030, 1), A(1, 10, 1)})
      cfg.addresses.Add(a);
    area.tag = "FIDO.TEST";
    area.address.address = A(2, 5020, 100);
  }
  DomainGate Gate(const char* mask, unsigned flags, FtnAddress use = {}) {
    DomainGate g;
    g.area_mask = mask;
    // A rule with neither pattern set matches nothing, so this one accepts each link and leaves
    // the decision to the mask and the flags.
    g.link_pattern = A(kAnyPart, kAnyPart, kAnyPart, kAnyPart);
    g.flags = flags;
    g.use_address = use;
    return g;
  }
  Config cfg;
  AreaRecord area;
};

TEST_F(ChooseOriginTest, Cases) {
  struct Case {
    const char* name;
    std::vector<DomainGate> gates;
    bool fixed_out;
    FtnAddress msg_origin;
    FtnAddress link;
    FtnAddress want;
    // True when a rule decided, even if the rule names no address and one of ours is picked for
    // it.
    bool from_gate;
  };
  // FixedOutAddress looks for the nearest of our addresses: link 2:5030/9 gets 2:5030/1 from its
  // net, 2:9999/9 gets 2:5020/100 from its zone. A link that is our own node 2:5020/100 gets our
  // point 2:5020/100.5. In a rule's address a wildcard point is filled from the message, so origin
  // 2:5020/1.7 turns 3:3/3.* into 3:3/3.7.
  const Case cases[] = {
      {"no rule: the area address", {}, false, A(2, 5020, 1), A(1, 10, 2), A(2, 5020, 100), false},
      {"FixedOutAddress: same net", {}, true, A(2, 5020, 1), A(2, 5030, 9), A(2, 5030, 1), false},
      {"FixedOutAddress: our point of the link's node",
       {},
       true,
       A(2, 5020, 1),
       A(2, 5020, 100),
       A(2, 5020, 100, 5),
       false},
      {"FixedOutAddress: same zone",
       {},
       true,
       A(2, 5020, 1),
       A(2, 9999, 9),
       A(2, 5020, 100),
       false},
      {"FixedOutAddress: other zone", {}, true, A(2, 5020, 1), A(1, 99, 9), A(1, 10, 1), false},
      {"FixedOutAddress: unknown zone",
       {},
       true,
       A(2, 5020, 1),
       A(4, 1, 1),
       A(2, 5020, 100),
       false},
      {"rule with H and address",
       {Gate("FIDO.*", kGateAddress, A(3, 3, 3))},
       true,
       A(2, 5020, 1),
       A(1, 10, 2),
       A(3, 3, 3),
       true},
      {"rule with H, point * from the message",
       {Gate("FIDO.*", kGateAddress, A(3, 3, 3, kAnyPart))},
       false,
       A(2, 5020, 1, 7),
       A(1, 10, 2),
       A(3, 3, 3, 7),
       true},
      {"rule with H, no address: ours in the link's zone",
       {Gate("*", kGateAddress)},
       false,
       A(2, 5020, 1),
       A(1, 10, 2),
       A(1, 10, 1),
       true},
      {"rule with H, no address, point link",
       {Gate("*", kGateAddress)},
       false,
       A(2, 5020, 1),
       A(2, 5020, 100, 9),
       A(2, 5020, 100),
       true},
      {"first rule without H ends the search",
       {Gate("FIDO.TEST", kGateMsgid), Gate("*", kGateAddress, A(3, 3, 3))},
       false,
       A(2, 5020, 1),
       A(1, 10, 2),
       A(2, 5020, 100),
       false},
      {"scan wildcard: *.TEST",
       {Gate("*.TEST", kGateAddress, A(3, 3, 3))},
       false,
       A(2, 5020, 1),
       A(1, 10, 2),
       A(3, 3, 3),
       true},
      {"rule of another area",
       {Gate("OTHER", kGateAddress, A(3, 3, 3))},
       false,
       A(2, 5020, 1),
       A(1, 10, 2),
       A(2, 5020, 100),
       false},
  };
  for (const Case& c : cases) {
    // A matching rule with kGateAddress goes before FixedOutAddress. The first matching rule
    // settles the matter even without that flag, so order in this list decides: the kGateMsgid
    // rule hides the one behind it, and the area address stays.
    cfg.domain_gates = c.gates;
    cfg.fixed_out_address = c.fixed_out;
    OriginChoice got = ChooseOrigin(cfg, area, c.msg_origin, c.link);
    EXPECT_EQ(got.address, c.want) << c.name;
    EXPECT_EQ(got.from_gate, c.from_gate) << c.name;
  }
}

TEST(PointLinkTest, MsgidAndOriginLineLoseThePoint) {
  struct Case {
    const char* in;
    const char* msgid;   // ZeroMsgidPoint
    const char* origin;  // ZeroOriginPoint
  };
  // The MSGID line gets shorter when ".15" becomes ".0", but the origin line is filled up with
  // trailing spaces to its old length: one space for ".15", two for ".123". Only the address in
  // the last parentheses changes, so "(1.5)" in the system name stays. REPLY lines and addresses
  // without a point come back as they were.
  const Case cases[] = {
      {"\x01MSGID: 2:5020/1.5 1234abcd", "\x01MSGID: 2:5020/1.0 1234abcd", nullptr},
      {"\x01MSGID: 2:5020/1.15@fidonet 1234abcd", "\x01MSGID: 2:5020/1.0@fidonet 1234abcd",
       nullptr},
      {"\x01MSGID: 2:5020/1 1234abcd", "\x01MSGID: 2:5020/1 1234abcd", nullptr},
      {"\x01REPLY: 2:5020/1.5 1234abcd", "\x01REPLY: 2:5020/1.5 1234abcd", nullptr},
      {" * Origin: Home (2:5020/1.15)", nullptr, " * Origin: Home (2:5020/1.0) "},
      {" * Origin: Home (2:5020/1.5)", nullptr, " * Origin: Home (2:5020/1.0)"},
      {" * Origin: (1.5) Home (2:5020/1.123@fidonet)", nullptr,
       " * Origin: (1.5) Home (2:5020/1.0@fidonet)  "},
      {" * Origin: Home (2:5020/1)", nullptr, " * Origin: Home (2:5020/1)"},
      {" * Origin: Home", nullptr, " * Origin: Home"},
  };
  for (const Case& c : cases) {
    // A null column means that the function is not tried on this line; comparing a string with a
    // null pointer would be undefined.
    if (c.msgid) {
      EXPECT_EQ(ZeroMsgidPoint(c.in), c.msgid) << c.in;
    }
    if (c.origin) {
      EXPECT_EQ(ZeroOriginPoint(c.in), c.origin) << c.in;
    }
  }
}

}  // namespace
}  // namespace kv
