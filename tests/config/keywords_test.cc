/*
 * Checks the keyword table, the number parser, and what configuration lines leave in a Config. The
 * table tests guard its order, its lookup and the ranges of number keywords, since area types are
 * computed from positions. The KeywordLines tests write a configuration file into a temporary
 * program directory, read it with the keyword reader alone, and compare the resulting fields or
 * the captured screen text. StoredValues covers keywords with simple results in one table of
 * lines, getter and expected text; keywords that build lists of rules or gates have tests of their
 * own. Addresses are completed from earlier ones, so several cases start with an Address line.
 */
#include "config/keywords.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "config/config_fixture.h"
#include "run/text.h"

namespace kv {
namespace {

// The keyword order fixes the area types of the area keywords and which
// keyword a word finds first; it may never change.
constexpr const char* kOrder =
    "Address, AddToSeen, ArcMailAttach, AreasBBS, BatchUnArc, Buffers, Compress, DefaultPacker, "
    "Duplicates, LogFile, LogLevel, NetFile, Origin, Outbound, SysOpName, ZoneGate, NetArea, "
    "EchoArea, BadArea, DupeArea, LocalArea, EchoPath, Secure, AutoCreate, Routing, Swap, "
    "Swaptype, Killdupes, RenameBad, FileBoxes, WorkDir, Link, SaveControlInfo, AddToArc, "
    "QuietArc, MaxPktSize, AutoSend, PackNetmail, BinkMode, LinkType, LinkLength, SecureInbound, "
    "KillInTransit, StripAttributes, TinySeenBys, PostingFile, Inbound, Semaphore, ManagerName, "
    "ManagerHelp, ManagerDesc, ManagerKill, ManagerGroup, ManagerSubj, ManagerSize, "
    "ManagerReScan, ManagerTemplate, CreateList, SwapLib, PackFrequency, DefaultDays, "
    "DefaultMessages, DefaultSkip, ManagerHide, ManagerUnVisible, AreaBuffer, KillTemplate, "
    "CarbonCopy, DefaultPassThrough, ManagerGuardCharacter, NetMailInbound, NetMailOutbound, "
    "SaveLeftKludges, ScreenOutput, ManagerUpLink, ManagerKillOrphan, ManagerHideRestricted, "
    "ManagerSortEnable, ManagerString, ExportStyle, Include, AreaFile, DefaultArea, "
    "ExternalLimits, FlagDirectory, ScanPassThrough, ForwardString, MaxArchiveSize, "
    "MakeAreaList, DomainGate, DupeLookPath, CarbonMove, PurgeAnalyse, PurgeKillTrash, "
    "NetMailDupes, VisualSleep, PurgePassThrough, LockedAsBad, DelKilledPassThru, "
    "MultiTaskNoLock, ManagerFromName, ManagerBadTemplate, LockedAreaBehavior, SaveTempEchoLog, "
    "BinkSentBehavior, NetMailManager, ManagerForwardName, ForceINTL, Kamikadze, "
    "SortArcMailBundles, LinkNetMail, LinkAdvanced, AddKillSent, FixedOutAddress, "
    "BinkGenerateDLO, UnPackMinSpace, TossMinSpace, BadLog, UnTossDir, PurgeProcents, "
    "GroupsIgnoreCase, TossStatistic, SendStatistic, LinkManager, GroupName, AreaListShowAll, "
    "AutoCreateFromBad, PreservePath, SysOpNameExact, CarbonCopyExact, CarbonMoveExact, "
    "WorkOutbound, DelFromSeen, ManagerIgnoreFrom, EnableSelfAKAs, ListAsAvail, "
    "CarbonFromNetMail, StripExtended, NetMailSemaphore, SafeWrites, EchoOnlyAreaList, "
    "SinglePass, LinkFVerbStep, TranslateRusHp, ExtensionShift, ManagerReScanDays, LongAreaPath, "
    "EchoMailSemaphore, CarbonSetLocal, ListAsFull, DoNotCheckCSY, BeforeUnPack, BeforePack, "
    "AfterUnPackAll, AfterUnPack, AfterPack, LogLevelShow, BoxStyle, TestForMustDie, "
    "DoNotCheckBSY, DoNotTossIfDamaged, ManagerReplyDirect, PasswordIgnoreCase, "
    "ManagerSendRules, DoNotCarbonFromPassThru, DeletedArea, DeletedAreaDays, MapPath, "
    "SoftMapPath, AreaAlias, FirstGoodName, Umask, DoNotSearchInboundPKT, KeepLogFileOpened, "
    "StripToFTS, PurgeLastRead, LogAlwaysOpen, DoNotCheckFD, BusyFlagMaxAge, "
    "Charset";

// Splits the list at its commas and strips the blanks in front of each name. An entry made of
// blanks alone would make substr throw, so no name may be left empty between two commas.
std::vector<std::string> OrderList() {
  std::vector<std::string> names;
  std::stringstream ss(kOrder);
  for (std::string name; std::getline(ss, name, ',');)
    names.push_back(name.substr(name.find_first_not_of(' ')));
  return names;
}

TEST(KeywordTable, FixedOrder) {
  // The sizes are asserted first because the loop indexes the table by the expected list. A
  // keyword inserted in the middle is reported at its position and at the ones behind it, which
  // makes the first message the useful one.
  std::vector<std::string> names = OrderList();
  auto table = KeywordTable();
  ASSERT_EQ(names.size(), kKeywordCount);
  ASSERT_EQ(table.size(), kKeywordCount);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(table[i].name, names[i]) << "position " << i;
}

// The type of these areas is the keyword's distance from kAreaKeywordBase. Moving one of them
// would therefore change the type stored with its areas, not just the order of lookup.
TEST(KeywordTable, AreaKeywordPositionsGiveTheAreaTypes) {
  struct Case {
    const char* name;
    int type;
  } cases[] = {{"NetArea", kNetArea},     {"EchoArea", kEchoArea},
               {"BadArea", kBadArea},     {"DupeArea", kDupeArea},
               {"LocalArea", kLocalArea}, {"DefaultArea", kDefaultAreaTemplate}};
  for (const Case& c : cases) EXPECT_EQ(FindKeyword(c.name) - kAreaKeywordBase, c.type) << c.name;
  // DeletedArea sits far down the table; its type is given, not computed.
  EXPECT_EQ(FindKeyword("DeletedArea"), 165);
}

// A number keyword's range must fit the field it is stored in, and its
// rule must give a value (a keyword never ignores its line's number).
TEST(KeywordTable, NumberRangesFitTheirFields) {
  // Goes through the whole table, so a new number or size keyword is checked without adding a case
  // here. Other value forms have no range to check.
  for (const Keyword& kw : KeywordTable()) {
    if (kw.form != ValueForm::kNumber && kw.form != ValueForm::kSize) continue;
    EXPECT_NE(kw.range.rule, OutOfRange::kIgnore) << kw.name;
    EXPECT_LE(kw.range.min, kw.range.max) << kw.name;
    // The field holds 16 bits, so a range reaching higher would let a value through that loses its
    // upper bits on storing.
    if (std::holds_alternative<uint16_t Config::*>(kw.target)) {
      EXPECT_LE(kw.range.max, 0xFFFFu) << kw.name;
    }
    // Without a handler the target member is the only place the value can go; with neither, the
    // number on the line would be lost silently.
    if (kw.handler == nullptr) {
      EXPECT_FALSE(std::holds_alternative<std::monostate>(kw.target)) << kw.name;
    }
  }
}

// A keyword must match in full, since several begin with another one: Link is at 31 and
// LinkManager at 123, LogLevel at 10 and LogLevelShow at 156. A prefix such as "Addr" and an empty
// word both give -1.
TEST(KeywordTable, LookupIsWholeWordWithoutCase) {
  struct Case {
    const char* word;
    int pos;
  } cases[] = {
      {"Address", 0},    {"ADDRESS", 0},        {"address", 0},        {"Addr", -1},
      {"Addresses", -1}, {"linkmanager", 123},  {"Link", 31},          {"", -1},
      {"LogLevel", 10},  {"LOGLEVELSHOW", 156}, {"DoNotCheckFD", 177},
  };
  for (const Case& c : cases) EXPECT_EQ(FindKeyword(c.word), c.pos) << c.word;
}

// Every keyword is read by its own name, in any letter case, and an area
// keyword is the name its areas are reported under.
TEST(KeywordTable, EveryKeywordIsFoundByName) {
  auto table = KeywordTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string name(table[i].name);
    // Expecting the keyword's own position also proves that names are unique when case is ignored:
    // a second copy would be found at the position of the first.
    EXPECT_EQ(FindKeyword(name), static_cast<int>(i)) << name;
    EXPECT_EQ(FindKeyword(ToUpper(name)), static_cast<int>(i)) << name;
    // Turning the type back into a name must give the same keyword, so that a message about an
    // area shows the word used in the file.
    if (table[i].area_type != kNoAreaType) {
      EXPECT_EQ(AreaKeywordName(table[i].area_type), name) << name;
    }
  }
  EXPECT_EQ(AreaKeywordName(kDeletedArea), "DeletedArea");
  EXPECT_EQ(AreaKeywordName(kDefaultAreaTemplate), "DefaultArea");
}

// Parsing takes the leading digits and stops at the first other character, so "12abc" is 12 and
// "-5" is 0. ParseSize multiplies by 1024 when a K follows directly: "40K" is 40960, but "40 K"
// stays 40. A number too large for 32 bits becomes the largest value and does not wrap round.
TEST(KeywordValues, Numbers) {
  struct Case {
    const char* word;
    uint32_t number;
    uint32_t size;
  } cases[] = {
      {"", 0, 0},         {"abc", 0, 0},
      {"12", 12, 12},     {"12abc", 12, 12},
      {"40K", 40, 40960}, {"40k", 40, 40960},
      {"40 K", 40, 40},   {"-5", 0, 0},
      {"K", 0, 0},        {"99999999999", UINT32_MAX, UINT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseNumber(c.word), c.number) << c.word;
    EXPECT_EQ(ParseSize(c.word), c.size) << c.word;
  }
  // Cutting 70000 to 16 bits would give 4464, a believable but wrong number; the limit gives
  // 65535.
  EXPECT_EQ(ParseNumber("70000", 0xFFFF), 0xFFFFu) << "capped, not cut";
  // The limit applies after the multiplication: 100K is 102400 and comes back as 64000.
  EXPECT_EQ(ParseSize("100K", 64000), 64000u);
}

// Joins the addresses in list order, so a comparison checks order and count along with the values.
std::string Addresses(const AddressList& list) {
  std::string s;
  for (const AddressEntry& e : list) s += (s.empty() ? "" : " ") + ToString(e.address);
  return s;
}

using Getter = std::function<std::string(const Config&)>;

// Makes a getter from a member pointer, so that one table can hold fields of different types. The
// value is compared as decimal text, and a flag therefore reads "0" or "1".
template <typename T>
Getter Num(T Config::*m) {
  return [m](const Config& c) { return std::to_string(c.*m); };
}
// The same for text members, whose value is returned unchanged.
Getter Str(std::string Config::*m) {
  return [m](const Config& c) { return c.*m; };
}

using test::ConfigTest;

// Adds nothing to ConfigTest; it gives these tests a suite name of their own.
class KeywordLines : public ConfigTest {};

// Keyword lines and the values they store. "P/" stands for the program
// directory.
TEST_F(KeywordLines, StoredValues) {
  // Out-of-range numbers are treated per keyword. ManagerString is pulled to the nearest limit, 50
  // to 60 and 90 to 78, while LinkLength 80 falls to 0. Umask is read as octal, so "022" is stored
  // as 18.
  struct Case {
    // One or more lines, separated by line feeds and read in order; an empty text shows the
    // default. Whether option words depend on case also differs by keyword: "DupeLookPath No" and
    // "Nope" store 0 but "no" and "N" leave 1, while ManagerSortEnable takes "name" and "GROUP"
    // alike.
    const char* lines;
    // Getters that join two fields show side effects on a companion: SafeWrites turns kamikadze
    // off, DoNotCheckBSY sets the CSY flag as well, and DoNotCheckCSY sets just its own.
    Getter get;
    // The Outbound cases show which endings are removed: a closing slash and a numeric extension
    // such as ".002" go, but ".out" and the dot inside a directory name stay.
    std::string expected;
  } cases[] = {
      // Flags and their companions.
      {"Secure", Num(&Config::secure), "1"},
      {"secure", Num(&Config::secure), "1"},
      {"", Num(&Config::kamikadze), "1"},
      {"SafeWrites", [](const Config& c) { return Format("%d%d", c.safe_writes, c.kamikadze); },
       "10"},
      {"DoNotCheckBSY",
       [](const Config& c) { return Format("%d%d", c.do_not_check_bsy, c.do_not_check_csy); },
       "11"},
      {"DoNotCheckCSY",
       [](const Config& c) { return Format("%d%d", c.do_not_check_bsy, c.do_not_check_csy); },
       "01"},
      {"LogAlwaysOpen", Num(&Config::keep_log_open), "1"},
      {"KeepLogFileOpened", Num(&Config::keep_log_open), "1"},
      {"MultiTaskNoLock", Num(&Config::locked_area_behavior), "1"},
      {"LockedAsBad", Num(&Config::locked_area_behavior), "2"},
      {"LockedAreaBehavior ToBad NoLock", Num(&Config::locked_area_behavior), "1"},
      {"LockedAreaBehavior NoLo", Num(&Config::locked_area_behavior), "1"},
      {"LockedAreaBehavior BackUp", Num(&Config::locked_area_behavior), "4"},
      {"LockedAreaBehavior backup", Num(&Config::locked_area_behavior), "0"},
      {"LockedAsBad\nLockedAreaBehavior x", Num(&Config::locked_area_behavior), "2"},
      // Outbound style.
      {"", Num(&Config::outbound_style), "1"},
      {"ArcMailAttach", Num(&Config::outbound_style), "2"},
      {"BinkMode", Num(&Config::outbound_style), "4"},
      {"BinkMode\nFileBoxes /fido/boxes",
       [](const Config& c) { return std::to_string(c.outbound_style) + c.file_boxes; },
       "1/fido/boxes/"},
      // Numbers and sizes.
      {"LogLevel 5 ;comment", Num(&Config::log_level), "5"},
      {"LogLevel 5;comment", Num(&Config::log_level), "5"},
      {"LogLevel x", Num(&Config::log_level), "0"},
      {"LogLevel 70000", Num(&Config::log_level), "65535"},
      {"MaxPktSize 100k", Num(&Config::max_pkt_size), "102400"},
      {"MaxArchiveSize 300", Num(&Config::max_archive_size), "300"},
      {"", Num(&Config::busy_flag_max_age), "0"},
      {"BusyFlagMaxAge 240", Num(&Config::busy_flag_max_age), "240"},
      {"", Str(&Config::charset), ""},
      {"Charset CP866", Str(&Config::charset), "CP866"},
      {"charset utf-8 ;comment", Str(&Config::charset), "utf-8"},
      {"Buffers Medium", Num(&Config::buffers), "24576"},
      {"Buffers Med", Num(&Config::buffers), "24576"},
      {"Buffers S", Num(&Config::buffers), "16384"},
      {"Buffers Large", Num(&Config::buffers), "32768"},
      {"Buffers", Num(&Config::buffers), "16384"},
      {"Buffers 40K", Num(&Config::buffers), "40960"},
      {"Buffers 100K", Num(&Config::buffers), "64000"},
      {"Buffers small", Num(&Config::buffers), "0"},
      {"Buffers Smallest", Num(&Config::buffers), "0"},
      {"LinkLength 80", Num(&Config::link_length), "0"},
      {"LinkLength 72", Num(&Config::link_length), "72"},
      {"ManagerString 50", Num(&Config::manager_string), "60"},
      {"ManagerString 90", Num(&Config::manager_string), "78"},
      {"ManagerString 70", Num(&Config::manager_string), "70"},
      {"ManagerSize 1000", Num(&Config::manager_size), "2048"},
      {"ManagerSize 4K", Num(&Config::manager_size), "4096"},
      {"PurgeProcents 150",
       [](const Config& c) { return Format("%u/%u", c.purge_procents, c.purge_analyse); }, "100/3"},
      {"PurgeProcents 0",
       [](const Config& c) { return Format("%u/%u", c.purge_procents, c.purge_analyse); }, "0/0"},
      {"PurgeAnalyse", Num(&Config::purge_analyse), "1"},
      {"PurgeAnalyse Improved", Num(&Config::purge_analyse), "2"},
      {"PurgeAnalyse improved", Num(&Config::purge_analyse), "1"},
      {"PurgeProcents 10\nPurgeAnalyse Improved", Num(&Config::purge_analyse), "3"},
      {"LinkNetMail",
       [](const Config& c) { return Format("%d/%u", c.link_netmail, c.link_netmail_size); },
       "1/1024"},
      {"LinkNetMail 0", Num(&Config::link_netmail_size), "1024"},
      {"LinkNetMail 2048", Num(&Config::link_netmail_size), "2048"},
      {"", Num(&Config::link_netmail), "0"},
      {"Umask 022", Num(&Config::umask), "18"},
      {"Umask 0777x", Num(&Config::umask), "511"},
      {"ExtensionShift 3", Num(&Config::extension_shift), "3"},
      {"AreaBuffer 12", Num(&Config::area_buffer), "12"},
      {"BoxStyle 2abc", [](const Config& c) { return std::to_string(c.box_style) + c.box_suffix; },
       "2abc"},
      {"BoxStyle 2longsuffix", Str(&Config::box_suffix), "longsuff"},
      {"BoxStyle 1abc", [](const Config& c) { return std::to_string(c.box_style) + c.box_suffix; },
       "1"},
      // Duplicates: its own value, the default area's ring and the largest ring.
      {"Duplicates 500",
       [](const Config& c) {
         // One line sets three fields: the keyword's own value, the ring that later areas start
         // with, and the largest ring so far.
         return Format("%u/%u/%u", c.duplicates_keyword, c.default_area.dupe_ring, c.duplicates);
       },
       "500/500/500"},
      {"Duplicates 500\nDuplicates 100",
       [](const Config& c) {
         // A smaller second value replaces the first two fields but not the maximum. An area line
         // between the two Duplicates lines would already have a ring of 500, so the maximum must
         // not fall to 100.
         return Format("%u/%u/%u", c.duplicates_keyword, c.default_area.dupe_ring, c.duplicates);
       },
       "100/100/500"},
      // Choices.
      {"DupeLookPath No", Num(&Config::dupe_look_path), "0"},
      {"DupeLookPath Nope", Num(&Config::dupe_look_path), "0"},
      {"DupeLookPath no", Num(&Config::dupe_look_path), "1"},
      {"DupeLookPath N", Num(&Config::dupe_look_path), "1"},
      {"", Num(&Config::dupe_look_path), "1"},
      {"SaveControlInfo No", Num(&Config::save_control_info), "1"},
      {"SaveControlInfo Path", Num(&Config::save_control_info), "2"},
      {"SaveControlInfo path", Num(&Config::save_control_info), "0"},
      {"SaveLeftKludges No", Num(&Config::save_left_kludges), "1"},
      {"SaveLeftKludges Yes", Num(&Config::save_left_kludges), "0"},
      {"PackFrequency PACKET", Num(&Config::pack_frequency), "1"},
      {"PackFrequency Pack", Num(&Config::pack_frequency), "0"},
      {"BinkSentBehavior Truncate", Num(&Config::bink_sent_behavior), "1"},
      {"BinkSentBehavior truncate", Num(&Config::bink_sent_behavior), "0"},
      {"ExportStyle SAFE", Num(&Config::export_style), "1"},
      {"ExportStyle 3", Num(&Config::export_style), "3"},
      {"LinkType timed", Num(&Config::link_type), "3"},
      {"LinkType S", Num(&Config::link_type), "1"},
      {"LinkType Flat", Num(&Config::link_type), "2"},
      {"LinkType None", Num(&Config::link_type), "4"},
      {"LinkType Other", Num(&Config::link_type), "0"},
      {"ManagerSortEnable", Num(&Config::manager_sort_enable), "1"},
      {"ManagerSortEnable name", Num(&Config::manager_sort_enable), "2"},
      {"ManagerSortEnable GROUP", Num(&Config::manager_sort_enable), "4"},
      {"ManagerSortEnable Nam", Num(&Config::manager_sort_enable), "1"},
      {"UnTossDir /fido/untoss kill",
       [](const Config& c) { return c.untoss_dir + std::to_string(c.untoss_kill); },
       "/fido/untoss/1"},
      {"UnTossDir /fido/untoss/",
       [](const Config& c) { return c.untoss_dir + std::to_string(c.untoss_kill); },
       "/fido/untoss/0"},
      // Words, files and directories.
      {"DefaultPacker VERYLONGNAME", Str(&Config::default_packer), "VERYLONGN"},
      {"ManagerSubj \"Reply from robot\"", Str(&Config::manager_subj), "Reply from robot"},
      {"", Str(&Config::manager_subj), "Reply from Velmora Tosser Echo Manager"},
      {"ManagerFromName AreaFix", Str(&Config::manager_from_name), "AreaFix"},
      {"ManagerHide hidden", Str(&Config::manager_hide), "hidden"},
      {"ManagerUnVisible abcdefghijklmnopqrstuvwxyz0123", Str(&Config::manager_hide),
       "abcdefghijklmnopqrstuvwxyz"},
      {"NetMailInbound NETMAIL", Str(&Config::netmail_inbound), "NETMAIL"},
      {"LogFile kelvane.log", Str(&Config::log_file), "P/kelvane.log"},
      {"LogFile /var/log/kv.log", Str(&Config::log_file), "/var/log/kv.log"},
      {"LogFile", Str(&Config::log_file), ""},
      {"Compress arc/compress.cfg", Str(&Config::compress), "arc/compress.cfg"},
      {"", Str(&Config::compress), "compress.cfg"},
      {"Routing my.route", Str(&Config::routing), "P/my.route"},
      {"EchoPath /fido/echo", Str(&Config::echo_path), "/fido/echo/"},
      {"EchoPath /fido/echo/", Str(&Config::echo_path), "/fido/echo/"},
      {"WorkDir \"/fido/my work\"", Str(&Config::work_dir), "/fido/my work/"},
      {"WorkOutbound /fido/wout", Str(&Config::work_outbound), "/fido/wout/"},
      {"NetMailSemaphore /fido/net.sem", Str(&Config::netmail_semaphore), "/fido/net.sem"},
      {"BeforeUnPack \"echo before\"", Str(&Config::before_unpack), "echo before"},
      {"Outbound /fido/out/", Str(&Config::outbound), "/fido/out"},
      {"Outbound /fido/out.002", Str(&Config::outbound), "/fido/out"},
      {"Outbound /fido/out.2/", Str(&Config::outbound), "/fido/out"},
      {"Outbound /fido/outbound", Str(&Config::outbound), "/fido/outbound"},
      {"Outbound /fido/my.dir/out", Str(&Config::outbound), "/fido/my.dir/out"},
      {"Outbound /fido/.out", Str(&Config::outbound), "/fido/.out"},
      {"ManagerGuardCharacter !x",
       [](const Config& c) { return std::string(1, c.manager_guard_char); }, "!"},
      {"", [](const Config& c) { return std::string(1, c.manager_guard_char); }, "#"},
      {"BadLog bad.log \"@T @P\"",
       [](const Config& c) { return c.badlog_file + "|" + c.badlog_template; }, "P/bad.log|@T @P"},
      {"Semaphore out.sem\nSemaphore /fido/flags/in.sem",
       [](const Config& c) { return c.semaphores[0] + "|" + c.semaphores[1]; },
       "P/out.sem|/fido/flags/in.sem"},
      {"ManagerName AreaFix\nManagerName areamgr",
       [](const Config& c) { return c.manager_names[0] + "|" + c.manager_names[1]; },
       "AreaFix|areamgr"},
      {"MapPath d:\\fido\\ /fido/\nSoftMapPath e:\\ /e/",
       [](const Config& c) {
         // MapPath and SoftMapPath add to the same map, hence a size of 2. The lookup goes through
         // the first pair and turns "d:\\fido\\MSG" into "/fido/MSG".
         return std::to_string(c.path_map.size()) + c.path_map.Map("d:\\fido\\MSG");
       },
       "2/fido/MSG"},
      // Texts.
      {"Origin My node at home", Str(&Config::origin), "My node at home"},
      {"Origin \"Quoted origin\" trailing", Str(&Config::origin), "Quoted origin"},
      {"ForwardString * Copied from @Area *", Str(&Config::forward_string),
       "* Copied from @Area *"},
      // The Default area.
      {"ManagerGroup B\nDefaultDays 30\nDefaultMessages 500\nDefaultSkip 7\nDefaultPassThrough",
       [](const Config& c) {
         // These keywords have no fields of their own; they fill the template area, where the area
         // lines look for their defaults.
         const AreaRecord& a = c.default_area;
         return Format("%c/%u/%u/%u/%d", a.group, a.days, a.max_msgs, a.skip, a.passthrough);
       },
       "B/30/500/7/1"},
      {"", [](const Config& c) { return std::string(1, c.default_area.group); }, " "},
      // Addresses.
      {"Address 2:5020/100\nAddToSeen 2:5020/1 2 .3\nAddToSeen 2:5030/4",
       [](const Config& c) { return Addresses(c.add_to_seen); },
       "2:5020/1.0 2:5020/2.0 2:5020/2.3 2:5030/4.0"},
      {"Address 2:5020/100\nTinySeenBys 2:5020/1\nTinySeenBys 5030/2",
       [](const Config& c) { return Addresses(c.tiny_seenbys); }, "2:5020/1.0 2:5030/2.0"},
      {"Address 2:5020/100\nDelFromSeen 5020/999",
       [](const Config& c) {
         // The first number tells whether the keyword was given at all. The address is reduced to
         // net and node, and a second DelFromSeen line replaces the first.
         return Format("%d %u/%u", c.has_del_from_seen, c.del_from_seen_net, c.del_from_seen_node);
       },
       "1 5020/999"},
      {"DelFromSeen 1:2/3\nDelFromSeen 4:5/6",
       [](const Config& c) { return Format("%u/%u", c.del_from_seen_net, c.del_from_seen_node); },
       "5/6"},
  };
  for (const Case& c : cases) {
    // The run is shared by the cases, and an Address line changes its default address. Without
    // this reset, short addresses in one case could be completed from the case before it.
    run.addresses.set_default_address({});
    // Each case gets a new Config, so nothing stored by an earlier case can make a later one pass.
    Config cfg = ReadKeywords(std::string(c.lines) + "\r\n");
    std::string got = c.get(cfg);
    // The temporary directory has a different name each time, so its path at the start of a result
    // is replaced by the fixed "P/". The test directory's path ends in a slash, which is why the
    // slash is put back here.
    if (got.compare(0, tmp.path().size(), tmp.path()) == 0)
      got = "P/" + got.substr(tmp.path().size());
    EXPECT_EQ(got, c.expected) << c.lines;
  }
}

// Inbound, NetFile and SecureInbound fill one list in the order of their lines. The word "secure"
// counts in any case but must be complete, so "Securely" leaves the directory unsecured.
TEST_F(KeywordLines, InboundDirectories) {
  Config cfg = ReadKeywords(
      "Inbound /in\n"
      "Inbound \"/home/fido/my files\" secure\n"
      "SecureInbound /sin/\n"
      "NetFile /nf SECURE\n"
      "NetFile /nf2 Securely\n");
  struct Want {
    const char* path;
    bool secure;
    // Tells the keyword used, not the protection: an Inbound line with "secure" sets the flag but
    // keeps kInbound, and kSecure is left to SecureInbound.
    InboundDir::Kind kind;
  } want[] = {{"/in/", false, InboundDir::kInbound},
              {"/home/fido/my files/", true, InboundDir::kInbound},
              {"/sin/", true, InboundDir::kSecure},
              {"/nf/", true, InboundDir::kInbound},
              {"/nf2/", false, InboundDir::kInbound}};
  // A wrong count stops the test here, because the loop would otherwise index past the end of the
  // list.
  ASSERT_EQ(cfg.inbounds.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(cfg.inbounds[i].path, want[i].path) << i;
    EXPECT_EQ(cfg.inbounds[i].secure, want[i].secure) << want[i].path;
    EXPECT_EQ(cfg.inbounds[i].kind, want[i].kind) << want[i].path;
  }
}

// The SysOpName keywords make rules in the same list as the Carbon ones, and rules keep the order
// of their lines. The Exact forms differ from the plain ones just in the exact flag.
TEST_F(KeywordLines, CarbonRules) {
  Config cfg = ReadKeywords(
      "Address 2:5020/100\n"
      "SysOpName \"John Doe\" PERSONAL\n"
      "CarbonCopy Sysop CARBON.AREA To reply.txt\n"
      "CarbonMove Robot ROBOTS fr\n"
      "CarbonCopyExact Someone AREA both /x/both.txt\n"
      "CarbonMoveExact %2:5020/* NODES Subj extra.txt\n"
      "SysOpNameExact x A all\n"
      "CarbonCopy y B FROM\n");
  struct Want {
    bool by_address;
    std::string who;
    const char* area;
    // A set of bits: To is 1, From 2 and Subj 4, so "both" gives 3 and "all" gives 7. Without a
    // direction, or with a word that is not recognised such as "fr", the rule falls back to 1.
    unsigned kind;
    // A relative name is placed in the program directory, an absolute one is kept. The move rule
    // with "extra.txt" ends up without a file.
    std::string file;
    bool move, exact;
  } want[] = {
      {false, "John Doe", "PERSONAL", 1, "", false, false},
      {false, "Sysop", "CARBON.AREA", 1, tmp / "reply.txt", false, false},
      {false, "Robot", "ROBOTS", 1, "", true, false},
      {false, "Someone", "AREA", 3, "/x/both.txt", false, true},
      {true, "2:5020/65535.65535", "NODES", 4, "", true, true},
      {false, "x", "A", 7, "", false, true},
      {false, "y", "B", 2, "", false, false},
  };
  ASSERT_EQ(cfg.carbon_rules.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const CarbonRule& r = cfg.carbon_rules[i];
    const Want& w = want[i];
    EXPECT_EQ(r.by_address, w.by_address) << i;
    // Just one of the two members is meaningful for a rule, and by_address says which, so the
    // comparison has to choose in the same way.
    EXPECT_EQ(r.by_address ? ToString(r.addr) : r.name, w.who) << i;
    EXPECT_EQ(r.area, w.area) << i;
    EXPECT_EQ(r.kind, w.kind) << i;
    EXPECT_EQ(r.reply_file, w.file) << i;
    EXPECT_EQ(r.move, w.move) << i;
    EXPECT_EQ(r.exact, w.exact) << i;
  }
}

// In ZoneGate the first word is the gate and the others are nodes for the seen-by list. In
// DomainGate the first character of a word tells its purpose, so the words need no fixed order.
TEST_F(KeywordLines, Gates) {
  Config cfg = ReadKeywords(
      "Address 2:5020/100\n"
      "ZoneGate 1:1/1 5020/3 1 2 5030/7 5020/1\n"
      "ZoneGate 1:250/2 9 5030/7 x\n"
      "DomainGate <2:* >1:*/* =1:1/1 %hMx $\"My origin text\" &FIDO.*\n"
      "DomainGate &%Group ABC %os\n"
      "DomainGate &%all\n");
  ASSERT_EQ(cfg.zone_gates.size(), 2u);
  EXPECT_EQ(ToString(cfg.zone_gates[0].gate), "1:1/1.0");
  using Pairs = std::vector<std::pair<uint16_t, uint16_t>>;
  // The pairs are sorted and free of repeats: the line gives 5020/3, 1, 2, 5030/7 and 5020/1,
  // where the short "1" already means 5020/1.
  EXPECT_EQ(cfg.zone_gates[0].seenby, (Pairs{{5020, 1}, {5020, 2}, {5020, 3}, {5030, 7}}));
  // "9" is completed from the gate 1:250/2 and becomes 250/9. The word "x" is no node and is
  // skipped without losing the rest of the line.
  EXPECT_EQ(cfg.zone_gates[1].seenby, (Pairs{{250, 9}, {5030, 7}}))
      << "first node word uses the gate's net";

  ASSERT_EQ(cfg.domain_gates.size(), 3u);
  const DomainGate& g = cfg.domain_gates[0];
  // A "*" stands for the parts behind it too, so "2:*" fixes the zone and leaves net, node and
  // point at the wildcard 65535.
  EXPECT_EQ(ToString(g.origin_pattern), "2:65535/65535.65535");
  EXPECT_EQ(ToString(g.link_pattern), "1:65535/65535.65535");
  EXPECT_EQ(ToString(g.use_address), "1:1/1.0");
  // Flag letters work in either case, and the x in "%hMx" adds no flag. The cast gives both sides
  // of the comparison the same unsigned type.
  EXPECT_EQ(g.flags, unsigned{kGateAddress | kGateMsgid});
  EXPECT_EQ(g.origin_text, "My origin text");
  EXPECT_FALSE(g.group_mode);
  EXPECT_EQ(g.area_mask, "FIDO.*");
  // "&%Group" switches from a tag mask to groups and takes the next word as the group letters,
  // where plain "&" is followed by a mask. "&%all" below is stored as the mask "*".
  EXPECT_TRUE(cfg.domain_gates[1].group_mode);
  EXPECT_EQ(cfg.domain_gates[1].groups, "ABC");
  EXPECT_EQ(cfg.domain_gates[1].flags, unsigned{kGateOrigin | kGateSeenBy});
  EXPECT_EQ(cfg.domain_gates[1].origin_pattern.zone, 0) << "not given: not used";
  EXPECT_EQ(cfg.domain_gates[2].area_mask, "*");
}

// ManagerUpLink has its words in a fixed order, while the words of LinkAdvanced are told apart by
// their first character: "$" for the directory, "#" for the template area and "=" for the address.
TEST_F(KeywordLines, UplinksAndAdvancedLinks) {
  Config cfg = ReadKeywords(
      "Address 2:5020/100\n"
      "ManagerUpLink 2:5020/1 AreaFix uplink.lst secret\n"
      "LinkAdvanced 5020/7 $/fido/boxes/n7 #TEMPLATE.AREA =.1\n"
      "ManagerUpLink x AreaFix uplink.lst secret\n");
  ASSERT_EQ(cfg.manager_uplinks.size(), 1u) << "an unparsable address drops the line";
  const ManagerUplink& up = cfg.manager_uplinks[0];
  EXPECT_EQ(ToString(up.addr), "2:5020/1.0");
  EXPECT_EQ(up.robot, "AreaFix");
  // The list file is placed in the program directory like other relative names.
  EXPECT_EQ(up.list_file, tmp / "uplink.lst");
  EXPECT_EQ(up.password, "secret");
  ASSERT_EQ(cfg.link_advanced.size(), 1u);
  const LinkAdvanced& adv = cfg.link_advanced[0];
  // The missing zone comes from the main address, so 5020/7 becomes 2:5020/7.
  EXPECT_EQ(ToString(adv.link), "2:5020/7.0");
  EXPECT_EQ(adv.directory, "/fido/boxes/n7/");
  EXPECT_EQ(adv.template_area, "TEMPLATE.AREA");
  // ".1" is completed from the link on the same line and not from the main address, which would
  // have given 2:5020/100.1.
  EXPECT_EQ(ToString(adv.address), "2:5020/7.1");
}

// Comment lines may be indented and nothing in them is looked up, or the "Addr" in the second line
// would be reported too. A comment behind a value ends the value.
TEST_F(KeywordLines, IncorrectKeywordsAndComments) {
  std::string screen;
  Config cfg = ReadKeywords(
      "; a comment\r\n"
      "  ;indented comment with Addr in it\r\n"
      "ADDRESS 2:5020/100\r\n"
      "\r\n"
      "Addr 2:5020/101\r\n"
      "Address 2:5020/102 ; AKA\r\n",
      &screen);
  EXPECT_EQ(Addresses(cfg.addresses), "2:5020/100.0 2:5020/102.0");
  // The number counts lines of the file, with comments and the empty line included, so that it
  // matches what an editor shows. The bad line is reported and skipped, and the one after it is
  // still read.
  EXPECT_EQ(screen, "Incorrect keyword \"Addr\" in " + tmp / "kelvane.cfg" + " (line 5)\r\n");
}

TEST_F(KeywordLines, LfOnlyFileReportsTheSameLine) {
  for (const char* eol : {"\r\n", "\n", "\r"}) {
    std::string text;
    for (const char* l : {"LogLevel 3", "", "; note", "Secure", "NoSuchKeyword x", "Secure"})
      text += std::string(l) + eol;
    std::string screen;
    ReadKeywords(text, &screen);
    EXPECT_EQ(screen,
              "Incorrect keyword \"NoSuchKeyword\" in " + tmp / "kelvane.cfg" + " (line 5)\r\n")
        << "line ends " << (eol[0] == '\r' ? (eol[1] ? "CR LF" : "CR") : "LF");
  }
}

// The other four keywords are accepted without a message, so old configurations still load. The
// exact comparison of the screen text would catch a warning for any of them.
TEST_F(KeywordLines, SwapLibMessage) {
  std::string screen;
  ReadKeywords("SwapLib anything\nSwap /tmp\nSwaptype EX\nScreenOutput Memory\nTestForMustDie\n",
               &screen);
  EXPECT_EQ(screen, "Keyword \"SwapLib\" no longer supported\r\n");
}

// The limit keeps a damaged or binary file from filling the screen with one endless word; 88 of
// the 600 characters are dropped.
TEST_F(KeywordLines, LongIncorrectWordIsCutTo512) {
  std::string screen;
  ReadKeywords(std::string(600, 'x') + "\n", &screen);
  EXPECT_EQ(screen, "Incorrect keyword \"" + std::string(512, 'x') + "\" in " +
                        tmp / "kelvane.cfg" + " (line 1)\r\n");
}

// Three files, of which the second tries to include the third. The refusal costs just that one
// line: both the included file and the main file are read to their ends.
TEST_F(KeywordLines, IncludeReadsOneLevel) {
  Write("inc1.cfg", "LogLevel 4\r\nInclude inc2.cfg\r\nSecure\r\n");
  Write("inc2.cfg", "PackNetmail\r\n");
  std::string screen;
  Config cfg = ReadKeywords("Include inc1.cfg\r\nAutoCreate\r\n", &screen);
  EXPECT_EQ(cfg.log_level, 4);
  EXPECT_TRUE(cfg.secure) << "the included file is read past the refused line";
  EXPECT_TRUE(cfg.auto_create) << "the main file goes on after the Include line";
  EXPECT_FALSE(cfg.pack_netmail) << "a nested include is not read";
  // The refused file is not listed, and the entry has its full path, although the line gave a bare
  // name.
  EXPECT_EQ(cfg.includes, std::vector<std::string>{tmp / "inc1.cfg"});
  // The message names the included file with its own line count, starting again at 1, and not the
  // line in the main file.
  EXPECT_EQ(screen,
            "Include in included file (" + tmp / "inc1.cfg" + ", line 2) isn't allowed\r\n");
}

// A missing include ends the load, unlike an unknown keyword. The fixture stops the screen capture
// before passing the error on, so FatalOf receives the code and the full path, and the next
// capture can start normally.
TEST_F(KeywordLines, MissingIncludeIsFatal) {
  auto [code, arg] = test::FatalOf([&] { ReadKeywords("Include none.cfg\n"); });
  EXPECT_EQ(code, FatalCode::kMissingFile);
  EXPECT_EQ(arg, tmp / "none.cfg");
}

}  // namespace
}  // namespace kv
