// Configuration lines the reader cannot use as they stand: each gets one
// warning line, shown while reading and kept for the log, and the value
// that the rules give is kept.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config_fixture.h"
#include "run/text.h"
#include "run_parts.h"

namespace kv {
namespace {

// A fresh node for one case: the main file (its first line is the
// Outbound line, so the case's lines start at line 2), an optional
// inc.cfg, the whole load, and what it showed on the screen.
struct Loaded {
  // Declared first and so destroyed last: the directory outlives the run and the store whose files
  // lie in it.
  test::TempDir dir;
  kv::Run run;
  Config cfg;
  AreaStore store;
  std::string screen;

  // The stored area with this tag (the first one found by name).
  AreaRecord Area(const std::string& tag) {
    // Find gives a negative position for an unknown tag. The default record returned then makes a
    // missing area show up as a wrong value in the comparison instead of a read at a bad position.
    // Case is ignored: Fido.Test finds FIDO.TEST.
    const long pos = store.index().Find(tag);
    return pos < 0 ? AreaRecord{} : store.Read(static_cast<size_t>(pos));
  }
};

// Meant for loads that end normally, as the capture is closed only after LoadConfiguration
// returns. A test that expects a fatal error needs the fixture's Captured instead.
std::unique_ptr<Loaded> LoadLines(const std::string& lines, const std::string& include = "") {
  auto l = std::make_unique<Loaded>();
  l->run.program_dir = l->dir.path();
  l->run.files.set_program_dir(l->dir.path());
  // The outbound is placed inside the case's own directory, so the load makes no outbound
  // directory elsewhere.
  test::WriteFile(l->dir / "kelvane.cfg", "Outbound " + (l->dir / "out") + "\r\n" + lines);
  if (!include.empty()) test::WriteFile(l->dir / "inc.cfg", include);
  // Needed by each load, even an empty one, since a missing compress.cfg is fatal.
  test::WriteFile(l->dir / "compress.cfg", "");
  testing::internal::CaptureStdout();
  LoadConfiguration(ConfigRunOf(l->run), l->cfg, l->store);
  l->screen = testing::internal::GetCapturedStdout();
  return l;
}

using Getter = std::function<std::string(Loaded&)>;

// Keeps a pointer to the member and not a value, so the table can be built before there is a
// Config to read. T is deduced, which lets 16-bit and 32-bit fields share the one helper.
template <typename T>
Getter Num(T Config::*m) {
  return [m](Loaded& l) { return std::to_string(l.cfg.*m); };
}

// A field of the area with this tag.
Getter AreaField(const char* tag, std::function<std::string(const AreaRecord&)> f) {
  // Only the pointer to the tag is captured, so the text must live as long as the getter; the
  // callers pass string literals. The record is a temporary, which is fine because f returns its
  // own string.
  return [tag, f](Loaded& l) { return f(l.Area(tag)); };
}

// A field of the first link.
Getter LinkField(std::function<std::string(const LinkRecord&)> f) {
  // A line that made no link gives the text "no link" and a readable failure, where indexing the
  // empty list would be undefined.
  return [f](Loaded& l) { return l.cfg.links.empty() ? "no link" : f(l.cfg.links[0]); };
}

// Each case loads a few lines and compares three things: the collected warnings, the screen and
// the value kept. A number outside its range normally moves to the nearest limit: -5 becomes 0,
// 999999 becomes 65535 in a 16-bit field, and ManagerString 50 becomes 60. Some keywords have a
// fallback of their own: LinkLength 80 gives 0 and not 72, and LinkNetMail -5 gives 1024. A word
// or a missing value counts as 0 before a minimum is applied, so Buffers small ends at 2048.
TEST(ConfigWarnings, BrokenLinesAndTheValuesKept) {
  // The expected texts quote the value as it was written, such as 5000000K, and name the file that
  // holds the line: inside inc.cfg the count starts again at 1. The message about a nested Include
  // has another form without the question marks, yet it is collected like the others, and the
  // LogLevel line after it is still read.
  struct Case {
    const char* name;
    std::string lines;
    std::string include;  // inc.cfg when not empty
    // "P/" stands for the node directory; each line ends with CR LF on the
    // screen.
    std::vector<std::string> warnings;
    // Runs after the load and gives the checked fields as text, so one table can hold numbers,
    // names and several fields joined by "/".
    Getter get;
    std::string kept;
  } cases[] = {
      // Numbers of keywords, one case at least for every kind of limit.
      {"negative 32-bit number",
       "Duplicates -5\r\n",
       "",
       {"??? P/kelvane.cfg line 2: Duplicates -5 is out of range 0-4294967295, 0 is used"},
       [](Loaded& l) { return Format("%u/%u", l.cfg.duplicates_keyword, l.cfg.duplicates); },
       "0/0"},
      {"16-bit number above its field",
       "LogLevel 999999\r\n",
       "",
       {"??? P/kelvane.cfg line 2: LogLevel 999999 is out of range 0-65535, 65535 is used"},
       Num(&Config::log_level),
       "65535"},
      {"32-bit number above its field",
       "ExtensionShift 3\r\nDuplicates 99999999999\r\n",
       "",
       {"??? P/kelvane.cfg line 3: Duplicates 99999999999 is out of range 0-4294967295, "
        "4294967295 is used"},
       Num(&Config::duplicates_keyword),
       "4294967295"},
      {"size above 32 bits",
       "MaxPktSize 5000000K\r\n",
       "",
       {"??? P/kelvane.cfg line 2: MaxPktSize 5000000K is out of range 0-4294967295, 4294967295 "
        "is used"},
       Num(&Config::max_pkt_size),
       "4294967295"},
      {"capped at the keyword's maximum",
       "PurgeProcents 150\r\n",
       "",
       {"??? P/kelvane.cfg line 2: PurgeProcents 150 is out of range 0-100, 100 is used"},
       Num(&Config::purge_procents),
       "100"},
      {"raised to the keyword's minimum",
       "ManagerString 50\r\nManagerSize 1000\r\n",
       "",
       {"??? P/kelvane.cfg line 2: ManagerString 50 is out of range 60-78, 60 is used",
        "??? P/kelvane.cfg line 3: ManagerSize 1000 is out of range 2048-4294967295, 2048 is used"},
       [](Loaded& l) { return Format("%u/%u", l.cfg.manager_string, l.cfg.manager_size); },
       "60/2048"},
      {"fallback value",
       "LinkLength 80\r\n",
       "",
       {"??? P/kelvane.cfg line 2: LinkLength 80 is out of range 0-72, 0 is used"},
       Num(&Config::link_length),
       "0"},
      {"fallback applied after reading",
       "AreaBuffer 12\r\n",
       "",
       {"??? P/kelvane.cfg line 2: AreaBuffer 12 is out of range 1-8, 8 is used"},
       Num(&Config::area_buffer),
       "8"},
      {"minimum applied after reading",
       "Buffers 1000\r\n",
       "",
       {"??? P/kelvane.cfg line 2: Buffers 1000 is out of range 2048-64000, 2048 is used"},
       Num(&Config::buffers),
       "2048"},
      {"size capped at the keyword's maximum",
       "Buffers 100K\r\n",
       "",
       {"??? P/kelvane.cfg line 2: Buffers 100K is out of range 2048-64000, 64000 is used"},
       Num(&Config::buffers),
       "64000"},
      {"a word that is no number",
       "LogLevel high\r\nBuffers small\r\n",
       "",
       {"??? P/kelvane.cfg line 2: LogLevel high is not a number, 0 is used",
        "??? P/kelvane.cfg line 3: Buffers small is not a number, 2048 is used"},
       [](Loaded& l) { return Format("%u/%u", l.cfg.log_level, l.cfg.buffers); },
       "0/2048"},
      {"no value",
       "ManagerString\r\nDefaultDays\r\n",
       "",
       {"??? P/kelvane.cfg line 2: ManagerString without a value, 60 is used",
        "??? P/kelvane.cfg line 3: DefaultDays without a value, 0 is used"},
       [](Loaded& l) { return Format("%u/%u", l.cfg.manager_string, l.cfg.default_area.days); },
       "60/0"},
      {"a keyword that needs a name",
       "Charset CP866\r\nCharset\r\n",
       "",
       {"??? P/kelvane.cfg line 3: Charset without a value, it is ignored"},
       [](Loaded& l) { return l.cfg.charset; },
       "CP866"},
      {"LinkNetMail: the standard size for a bad number, not for a zero",
       "LinkNetMail -5\r\nLinkNetMail 0\r\n",
       "",
       {"??? P/kelvane.cfg line 2: LinkNetMail -5 is out of range 1-4294967295, 1024 is used"},
       Num(&Config::link_netmail_size),
       "1024"},
      {"good values say nothing",
       "LogLevel 5 ;x\r\nBuffers Medium\r\nAreaBuffer 3\r\nExportStyle Safe\r\nBoxStyle 2abc\r\n"
       "LinkNetMail\r\nManagerSize 4K\r\nEchoArea A a -$b100 -$d7 -$ 2:5020/1\r\n",
       "",
       {},
       [](Loaded& l) {
         // These forms look odd but are accepted: a ;x after the number, letters after the digit
         // in BoxStyle 2abc, LinkNetMail with no value and a bare -$ on the area line. The warning
         // list is empty, so the screen must stay empty too.
         return Format("%u/%u/%u", l.cfg.log_level, l.cfg.buffers, l.cfg.area_buffer);
       },
       "5/24576/3"},
      // Area line options.
      {"area option above its 16-bit field (it used to wrap to 4464)",
       "EchoArea FIDO.TEST msgbase/fido -$D70000 -$m\r\n",
       "",
       {"??? P/kelvane.cfg line 2: EchoArea FIDO.TEST -$D70000 is out of range 0-65535, 65535 is "
        "used",
        "??? P/kelvane.cfg line 2: EchoArea FIDO.TEST -$m without a value, 0 is used"},
       AreaField("FIDO.TEST",
                 [](const AreaRecord& a) { return Format("%u/%u", a.days, a.max_msgs); }),
       "65535/0"},
      {"negative dupe ring",
       "EchoArea FIDO.TEST msgbase/fido -$BK-3\r\n",
       "",
       {"??? P/kelvane.cfg line 2: EchoArea FIDO.TEST -$BK-3 is out of range 0-4294967295, 0 is "
        "used"},
       AreaField("FIDO.TEST",
                 [](const AreaRecord& a) { return Format("%u/%d", a.dupe_ring, a.kill_dupes); }),
       "0/1"},
      {"2-D pair above 16 bits",
       "EchoArea FIDO.TEST msgbase/fido -+70000/5\r\n",
       "",
       {"??? P/kelvane.cfg line 2: EchoArea FIDO.TEST -+70000/5 is out of range 0-65535, 65535 is "
        "used"},
       AreaField("FIDO.TEST",
                 [](const AreaRecord& a) {
                   // Only the half that is too large changes: 70000/5 is kept as 65535/5, with one
                   // warning that quotes the whole option. The check for an empty list guards the
                   // index in case the option made no pair.
                   return a.extra_pairs.empty()
                              ? std::string("none")
                              : Format("%u/%u", a.extra_pairs[0].first, a.extra_pairs[0].second);
                 }),
       "65535/5"},
      // Link line options.
      {"password level and box style outside their range are ignored",
       "Link 2:5020/1 ?secret @7 ^9 ^2box\r\n",
       "",
       {"??? P/kelvane.cfg line 2: Link 2:5020/1 @7 is out of range 0-3, it is ignored",
        "??? P/kelvane.cfg line 2: Link 2:5020/1 ^9 is out of range 0-2, it is ignored"},
       LinkField([](const LinkRecord& k) {
         // Here a bad value is dropped and not moved to a limit. The level stays at 1 in spite of
         // @7, and after the ignored ^9 the later ^2box still sets style 2 and the suffix box.
         return Format("%u/%u/", k.password_level(), k.box_style) + k.address.box_suffix;
       }),
       "1/2/box"},
      {"kill days and sizes beyond their fields (the size used to wrap)",
       "Address 2:5020/100\r\nLinkManager 5020/1 %99999 5000000K,x\r\n",
       "",
       {"??? P/kelvane.cfg line 3: LinkManager 5020/1 %99999 is out of range 0-65535, 65535 is "
        "used",
        "??? P/kelvane.cfg line 3: LinkManager 5020/1 5000000K is out of range 0-4294967295, "
        "4294967295 is used",
        "??? P/kelvane.cfg line 3: LinkManager 5020/1 ,x is not a number, 0 is used"},
       LinkField([](const LinkRecord& k) {
         // The two sizes around the comma are judged apart: 5000000K is cut to the 32-bit maximum
         // as the packet limit, while x gives 0 as the bundle limit and is quoted with its comma.
         // The casts make the arguments fit %lu whatever the width of the fields.
         return Format("%u/%lu/%lu", k.kill_days, static_cast<unsigned long>(k.pkt_size_limit),
                       static_cast<unsigned long>(k.bundle_size_limit));
       }),
       "65535/4294967295/0"},
      // Area tags.
      {"area line without a tag",
       "EchoArea\r\nDefaultArea\r\n",
       "",
       {"??? P/kelvane.cfg line 2: EchoArea without an area tag, an empty tag is used",
        "??? P/kelvane.cfg line 3: DefaultArea without an area tag, an empty tag is used"},
       [](Loaded& l) { return std::to_string(l.store.index().size()); },
       "1"},
      {"tag defined twice in one file",
       "EchoArea FIDO.TEST msgbase/first\r\nLocalArea fido.test msgbase/second\r\n"
       "DeletedArea 20240101 FIDO.Test msgbase/third\r\n",
       "",
       {"??? P/kelvane.cfg line 3: area fido.test is already defined in P/kelvane.cfg line 2, "
        "that definition is used",
        "??? P/kelvane.cfg line 4: area FIDO.Test is already defined in P/kelvane.cfg line 2, "
        "that definition is used"},
       [](Loaded& l) {
         // The size is 3 because repeated definitions are stored as well; they lose only in the
         // search by name, which returns the first. LocalArea and DeletedArea lines count as
         // definitions just as EchoArea does.
         return std::to_string(l.store.index().size()) + " " + l.Area("Fido.Test").path;
       },
       "3 msgbase/first"},
      {"tag defined twice across an Include",
       "EchoArea FIDO.TEST msgbase/first\r\nInclude inc.cfg\r\n",
       "LogLevel 3\r\nEchoArea Fido.Test msgbase/second\r\n",
       {"??? P/inc.cfg line 2: area Fido.Test is already defined in P/kelvane.cfg line 2, that "
        "definition is used"},
       AreaField("FIDO.TEST", [](const AreaRecord& a) { return a.path; }),
       "msgbase/first"},
      {"Include in an included file keeps its own message",
       "Include inc.cfg\r\n",
       "Include other.cfg\r\nLogLevel 1\r\n",
       {"Include in included file (P/inc.cfg, line 1) isn't allowed"},
       Num(&Config::log_level),
       "1"},
  };
  for (const Case& c : cases) {
    // A new node for each case, so an inc.cfg or a work file from one case cannot reach the next.
    auto l = LoadLines(c.lines, c.include);
    std::vector<std::string> want;
    std::string screen;
    for (const std::string& w : c.warnings) {
      // Works on a copy, as the table entry is const. The position moves on by the length of the
      // inserted path, so that text is not searched again, and a warning that names two files gets
      // both replaced.
      std::string line = w;
      // Only the placeholders: the directory itself may hold "P/".
      for (size_t p = 0; (p = line.find("P/", p)) != std::string::npos; p += l->dir.path().size())
        line.replace(p, 2, l->dir.path());
      // The collected form has no line end; CR LF belongs to the screen alone.
      want.push_back(line);
      screen += line + "\r\n";
    }
    // The vectors must agree in order and length, so a warning too many fails just like a missing
    // one.
    EXPECT_EQ(l->cfg.load_warnings, want) << c.name;
    // Compared in full, which also catches a warning shown while reading and then again at the end
    // of the load.
    EXPECT_EQ(l->screen, screen) << c.name << ": each warning once on the screen";
    EXPECT_EQ(c.get(*l), c.kept) << c.name;
  }
}

// Unknown keywords and unclosed quotes keep their own messages, on the
// screen only; they are not collected for the log.
TEST(ConfigWarnings, OtherMessagesOfTheReaderAreNotCollected) {
  // Bogus is an unknown keyword, and the quote opened after Origin is never closed: one line for
  // each kind of message.
  auto l = LoadLines("Bogus 1\r\nOrigin \"unclosed\r\n");
  EXPECT_TRUE(l->cfg.load_warnings.empty());
  // Searches for the start of each message only, so the test does not depend on the file name and
  // line number that may follow.
  EXPECT_NE(l->screen.find("Incorrect keyword \"Bogus\""), std::string::npos) << l->screen;
  EXPECT_NE(l->screen.find("WARNING! Unclosed parenthesis"), std::string::npos) << l->screen;
}

}  // namespace
}  // namespace kv
