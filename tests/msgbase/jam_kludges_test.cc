/*
 * Checks how the control information of a message becomes JAM subfields and comes back.
 * ControlToJam turns the kludges of the control block into subfields and takes SEEN-BY and PATH
 * lines off the end of the text, with text_length telling how much text remains. ControlFromJam
 * gives a control string and chain_lines, and appending the latter to the kept text restores the
 * whole. CheckRoundTrip runs the tables through both directions and then writes once more; later
 * tests cover a text held in part and subfields laid out by other programs.
 */
#include "msgbase/jam_kludges.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kv {
namespace {

using namespace std::string_literals;

using Id = JamSubfieldId;

// Spells out control bytes so that a failed comparison can be read. A CR also starts a new line,
// which puts each stored line on its own.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\x01')
      out += "^A";
    else if (c == '\r')
      out += "\\r\n";
    else if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

// Comparing these strings checks id, data and order at once; HiID isn't part of them.
std::string Describe(const std::vector<JamSubfield>& subfields) {
  std::string out;
  for (const JamSubfield& s : subfields)
    out += std::to_string(static_cast<unsigned>(s.id)) + " [" + Printable(s.data) + "]\n";
  return out;
}

// A stored message: its control block as a Squish frame holds it and its
// text; the subfields it becomes and the length of text that goes into the
// .jdt.
struct Case {
  const char* name;
  std::string control;
  std::string text;
  // In the order they must be written: those of the control block first, then those taken from the
  // end of the text.
  std::vector<JamSubfield> want;
  // Bytes at the start of the text that stay text; it is 0 when chain lines make up the whole.
  size_t text_length;
};

// A control block as BuildControlBlock leaves it: closed by a NUL.
std::string Block(std::string_view lines) { return std::string(lines) + '\0'; }

// substr(1) of this gives 100 bytes, the longest MSGID shown to get its own subfield; all 101 go
// over the limit.
const std::string kLong101(101, 'm');
const std::string kLong300(300, 'k');

// Messages that come back byte for byte.
std::vector<Case> ExactCases() {
  // Ends in a CR, so a SEEN-BY line joined to it begins a new line and body.size() is the text
  // that stays.
  const std::string body = "Hello\r--- Kv\r * Origin: Velmora (2:5020/1)\r";
  // A kludge whose form or length doesn't suit its own subfield goes into FTSKLUDGE with its
  // keyword, so nothing is lost. Chain lines count from the end of the text back to the first line
  // that would not return unchanged: with a blank at a line's end, the 2 bytes of "x\r" and 14 of
  // the first SEEN-BY line make the 16 that stay. Literals are split after \x01 where a letter
  // from A to F follows, since it would be read as part of the hex escape.
  return {
      {"a message without control information", Block(""), "Hello\r", {}, 6},
      {"an empty control block and no text", "", "", {}, 0},
      {"MSGID and REPLY",
       Block("\x01MSGID: 2:5020/1 1234abcd\x01REPLY: 2:5020/2 0badf00d"),
       "Hi\r",
       {{Id::kMsgid, 0, "2:5020/1 1234abcd"}, {Id::kReplyId, 0, "2:5020/2 0badf00d"}},
       3},
      {"PID", "\x01PID: Kelvane 1.0", "", {{Id::kPid, 0, "Kelvane 1.0"}}, 0},
      {"FLAGS keeps all its words",
       "\x01"
       "FLAGS DIR IMM XMA",
       "",
       {{Id::kFlags, 0, "DIR IMM XMA"}},
       0},
      {"TZUTC west and east",
       "\x01TZUTC: -0500\x01TZUTC: 0300\x01TZUTC: +0100",
       "",
       {{Id::kTzUtcInfo, 0, "-0500"}, {Id::kTzUtcInfo, 0, "0300"}, {Id::kTzUtcInfo, 0, "+0100"}},
       0},
      {"unknown kludges keep their places among the known",
       "\x01"
       "CHRS: CP866 2\x01MSGID: 2:5020/1 abcd\x01TID: Kv 1\x01PID: Kv\x01X-FOO",
       "",
       {{Id::kFtsKludge, 0, "CHRS: CP866 2"},
        {Id::kMsgid, 0, "2:5020/1 abcd"},
        {Id::kFtsKludge, 0, "TID: Kv 1"},
        {Id::kPid, 0, "Kv"},
        {Id::kFtsKludge, 0, "X-FOO"}},
       0},
      {"INTL, FMPT and TOPT stay kludges",
       "\x01INTL 2:5030/2 2:5020/1\x01"
       "FMPT 3\x01TOPT 4",
       "",
       {{Id::kFtsKludge, 0, "INTL 2:5030/2 2:5020/1"},
        {Id::kFtsKludge, 0, "FMPT 3"},
        {Id::kFtsKludge, 0, "TOPT 4"}},
       0},
      {"the area kludge of BadArea",
       "\x01"
       "AREA:TEST.ECHO\x01Reason: Unknown area",
       "",
       {{Id::kFtsKludge, 0, "AREA:TEST.ECHO"}, {Id::kFtsKludge, 0, "Reason: Unknown area"}},
       0},
      {"an empty kludge", "\x01\x01PID: Kv", "", {{Id::kFtsKludge, 0, ""}, {Id::kPid, 0, "Kv"}}, 0},
      {"a keyword without a blank after it is another kludge",
       "\x01MSGID:2:5020/1 ab\x01PIDX: y",
       "",
       {{Id::kFtsKludge, 0, "MSGID:2:5020/1 ab"}, {Id::kFtsKludge, 0, "PIDX: y"}},
       0},
      {"a MSGID of 100 bytes",
       "\x01MSGID: " + kLong101.substr(1),
       "",
       {{Id::kMsgid, 0, kLong101.substr(1)}},
       0},
      {"a longer MSGID goes into FTSKLUDGE",
       "\x01MSGID: " + kLong101,
       "",
       {{Id::kFtsKludge, 0, "MSGID: " + kLong101}},
       0},
      {"a PID longer than 40 bytes goes into FTSKLUDGE",
       "\x01PID: " + std::string(41, 'p'),
       "",
       {{Id::kFtsKludge, 0, "PID: " + std::string(41, 'p')}},
       0},
      {"a TZUTC of another form goes into FTSKLUDGE",
       "\x01TZUTC: 5\x01TZUTC: 05:00",
       "",
       {{Id::kFtsKludge, 0, "TZUTC: 5"}, {Id::kFtsKludge, 0, "TZUTC: 05:00"}},
       0},

      {"SEEN-BY and PATH",
       "",
       body + "SEEN-BY: 5020/1 2\rSEEN-BY: 5030/3\r\x01PATH: 5020/1\r",
       {{Id::kSeenBy2D, 0, "5020/1 2"}, {Id::kSeenBy2D, 0, "5030/3"}, {Id::kPath2D, 0, "5020/1"}},
       body.size()},
      {"a PATH line between SEEN-BY lines keeps its place",
       "",
       "x\rSEEN-BY: 1/1\r\x01PATH: 1/1\rSEEN-BY: 1/2\r",
       {{Id::kSeenBy2D, 0, "1/1"}, {Id::kPath2D, 0, "1/1"}, {Id::kSeenBy2D, 0, "1/2"}},
       2},
      {"a text of SEEN-BY lines only", "", "SEEN-BY: 1/1\r", {{Id::kSeenBy2D, 0, "1/1"}}, 0},
      {"SEEN-BY inside the text stays there", "", "SEEN-BY: 1/1\rquoted\r", {}, 20},
      {"a kludge after PATH keeps them all in the text",
       "",
       "x\rSEEN-BY: 1/1\r\x01PATH: 1/1\r\x01Via 2:5020/1\r",
       {},
       40},
      {"a last line without CR keeps them all in the text", "", "x\rSEEN-BY: 1/1", {}, 14},
      {"an LF after the CR keeps them all in the text",
       "",
       "x\rSEEN-BY: 1/1\r\nSEEN-BY: 1/2\r",
       {},
       29},
      {"a blank at a line's end keeps it and what stands before it in the text",
       "",
       "x\rSEEN-BY: 1/1 \rSEEN-BY: 1/2\r\x01PATH: 1/2\r",
       {{Id::kSeenBy2D, 0, "1/2"}, {Id::kPath2D, 0, "1/2"}},
       16},
      {"SEEN-BY without its blank is text", "", "x\rSEEN-BY:1/1\r", {}, 14},
      {"kludges, SEEN-BY and PATH",
       Block("\x01MSGID: 2:5020/1 abcd\x01PID: Kv\x01TZUTC: 0300\x01"
             "CHRS: LATIN-1 2"),
       body + "SEEN-BY: 5020/1\r\x01PATH: 5020/1\r",
       {{Id::kMsgid, 0, "2:5020/1 abcd"},
        {Id::kPid, 0, "Kv"},
        {Id::kTzUtcInfo, 0, "0300"},
        {Id::kFtsKludge, 0, "CHRS: LATIN-1 2"},
        {Id::kSeenBy2D, 0, "5020/1"},
        {Id::kPath2D, 0, "5020/1"}},
       body.size()},
  };
}

// Messages whose control block comes back changed, and the block that
// comes back.
struct ChangedCase {
  Case message;
  // Holds no closing NUL, as ControlFromJam gives none.
  std::string control_back;
};
std::vector<ChangedCase> ChangedCases() {
  // The NUL case needs the s suffix: a plain literal would end at the NUL, and the TID behind it
  // would never reach the call. FLAGS without words comes back as "FLAGS " because the blank is
  // written with the keyword. In the long kludge "X-LONG " takes 7 of the 255 bytes, which leaves
  // 248 of the 300.
  return {
      {{"the plain AREA line is not stored",
        "AREA:TEST.ECHO\x01MSGID: 2:5020/1 ab",
        "",
        {{Id::kMsgid, 0, "2:5020/1 ab"}},
        0},
       "\x01MSGID: 2:5020/1 ab"},
      {{"the block ends at its first NUL",
        "\x01PID: Kv\0\x01TID: x"s,
        "",
        {{Id::kPid, 0, "Kv"}},
        0},
       "\x01PID: Kv"},
      {{"blanks around data are not kept",
        "\x01MSGID:  2:5020/1 ab \x01  TID: x\t\x01X-FOO bar\r\x01"
        "FLAGS",
        "",
        {{Id::kMsgid, 0, "2:5020/1 ab"},
         {Id::kFtsKludge, 0, "TID: x"},
         {Id::kFtsKludge, 0, "X-FOO bar"},
         {Id::kFlags, 0, ""}},
        0},
       "\x01MSGID: 2:5020/1 ab\x01TID: x\x01X-FOO bar\x01"
       "FLAGS "},
      {{"an FTSKLUDGE is cut to 255 bytes",
        "\x01X-LONG " + kLong300,
        "",
        {{Id::kFtsKludge, 0, ("X-LONG " + kLong300).substr(0, 255)}},
        0},
       "\x01X-LONG " + kLong300.substr(0, 248)},
  };
}

// Writes the message's control information as subfields, reads them back
// and writes what was read once more.
void CheckRoundTrip(const Case& c, std::string_view want_control) {
  const JamControl jam = ControlToJam(c.control, c.text);
  EXPECT_EQ(Describe(jam.subfields), Describe(c.want)) << c.name;
  EXPECT_EQ(jam.text_length, c.text_length) << c.name;

  const JamControlText back = ControlFromJam(jam.subfields);
  EXPECT_EQ(Printable(back.control), Printable(want_control)) << c.name;
  // SEEN-BY and PATH are appended to the text as it comes from the .jdt.
  const std::string text = c.text.substr(0, jam.text_length) + back.chain_lines;
  // The text must return byte for byte even in the cases whose control block comes back changed.
  EXPECT_EQ(Printable(text), Printable(c.text)) << c.name;

  // What was read back is written again as it was written the first time.
  const JamControl again = ControlToJam(back.control, text);
  // The input is now the returned block, already trimmed and cut, so equal subfields show that a
  // second pass changes nothing more. Otherwise a message copied repeatedly would drift.
  EXPECT_EQ(Describe(again.subfields), Describe(jam.subfields)) << c.name << ", written again";
  EXPECT_EQ(again.text_length, jam.text_length) << c.name << ", written again";
}

TEST(JamKludges, RoundTripTable) {
  // The closing NUL doesn't come back, so the expected block is cut before it. Where there is
  // none, find gives npos and substr keeps the whole string.
  for (const Case& c : ExactCases()) CheckRoundTrip(c, c.control.substr(0, c.control.find('\0')));
  for (const ChangedCase& c : ChangedCases()) CheckRoundTrip(c.message, c.control_back);
}

TEST(JamKludges, TheEndOfALongTextGivesTheSameLines) {
  // A text spilled to a work file: only its last part, from a line start,
  // is in memory.
  const std::string text =
      "first\rsecond\rSEEN-BY: 1/1\rSEEN-BY: 1/2\r\x01PATH: 1/1\r\x01PATH: 1/2\r";
  // The lines before this one take 6 + 7 + 13 = 26 bytes, so the part begins at offset 26, a line
  // start; a line cut in its middle would not be known as SEEN-BY.
  const size_t from = text.find("SEEN-BY: 1/2");
  const JamControl part = ControlToJam("", std::string_view(text).substr(from));
  // text_length counts within the part handed in, so 0 means that all of it became subfields and
  // the kept text is the 26 bytes before it.
  EXPECT_EQ(part.text_length, 0u);
  EXPECT_EQ(
      Describe(part.subfields),
      Describe({{Id::kSeenBy2D, 0, "1/2"}, {Id::kPath2D, 0, "1/1"}, {Id::kPath2D, 0, "1/2"}}));
  // The lines before that part stay in the text, which still comes back
  // whole.
  const JamControlText back = ControlFromJam(part.subfields);
  EXPECT_EQ(Printable(text.substr(0, from) + back.chain_lines), Printable(text));
}

TEST(JamKludges, ReadsOnlyTheControlSubfields) {
  // Addresses, names, the subject and file entries are no kludges, and an unknown id or a HiID of
  // 1 must not be read as one, so of all these PID alone yields a line.
  const std::vector<JamSubfield> subfields = {
      {Id::kOAddress, 0, "2:5020/1"},
      {Id::kDAddress, 0, "2:5030/2"},
      {Id::kSenderName, 0, "Sysop"},
      {Id::kReceiverName, 0, "All"},
      {Id::kSubject, 0, "Hi"},
      {Id::kTrace, 0, "199901051200062:5020/1"},
      {Id::kEnclosedFile, 0, "a.zip"},
      {Id::kEmbinDat, 0, "x"},
      {static_cast<Id>(4242), 0, "unknown id"},
      {Id::kMsgid, 1, "HiID 1: a meaning of a later revision"},
      {Id::kPid, 0, "Kv"},
  };
  const JamControlText back = ControlFromJam(subfields);
  EXPECT_EQ(Printable(back.control), Printable("\x01PID: Kv"));
  EXPECT_EQ(back.chain_lines, "");
}

TEST(JamKludges, DataFromAnotherProgramIsTakenAsALineHoldsIt) {
  struct ForeignCase {
    const char* name;
    JamSubfield subfield;
    const char* control;
    const char* chain_lines;
  };
  // Data is cut at its first NUL or CR and trimmed before the keyword goes in front, so a CR
  // inside a SEEN-BY can't start a stray line in the text. A 01 byte left on stays as data; behind
  // the 01 that is written anyway, it reads as an empty kludge followed by TID.
  const ForeignCase cases[] = {
      {"blanks around a MSGID", {Id::kMsgid, 0, "  2:5020/1 ab \t"}, "\x01MSGID: 2:5020/1 ab", ""},
      {"a NUL in a kludge", {Id::kFtsKludge, 0, "TID: a\0b"s}, "\x01TID: a", ""},
      {"an FTSKLUDGE with its 01 byte left on",
       {Id::kFtsKludge, 0, "\x01TID: a"},
       "\x01\x01TID: a",
       ""},
      {"a CR in a SEEN-BY", {Id::kSeenBy2D, 0, "1/1 2\r3/3"}, "", "SEEN-BY: 1/1 2\r"},
      {"a NUL in a PATH", {Id::kPath2D, 0, "1/1\0x"s}, "", "\x01PATH: 1/1\r"},
      {"blanks around a PATH", {Id::kPath2D, 0, " 1/1 "}, "", "\x01PATH: 1/1\r"},
      {"an empty SEEN-BY", {Id::kSeenBy2D, 0, ""}, "", "SEEN-BY: \r"},
  };
  for (const ForeignCase& c : cases) {
    const std::vector<JamSubfield> one = {c.subfield};
    const JamControlText back = ControlFromJam(one);
    EXPECT_EQ(Printable(back.control), Printable(c.control)) << c.name;
    EXPECT_EQ(Printable(back.chain_lines), Printable(c.chain_lines)) << c.name;
  }
}

TEST(JamKludges, SubfieldsInAnyOrderComeBackInTheirOrderPerKind) {
  // Another program may write SEEN-BY before the kludges: the kludges keep
  // their order, and so do the SEEN-BY and PATH lines.
  const std::vector<JamSubfield> subfields = {
      {Id::kPath2D, 0, "1/1"},   {Id::kMsgid, 0, "2:5020/1 ab"},
      {Id::kSeenBy2D, 0, "1/1"}, {Id::kFtsKludge, 0, "CHRS: CP866 2"},
      {Id::kPath2D, 0, "1/2"},   {Id::kReplyId, 0, "2:5020/2 cd"},
  };
  const JamControlText back = ControlFromJam(subfields);
  EXPECT_EQ(Printable(back.control), Printable("\x01MSGID: 2:5020/1 ab\x01"
                                               "CHRS: CP866 2\x01REPLY: 2:5020/2 cd"));
  // Lines aren't grouped by kind here: PATH 1/1 stands before SEEN-BY 1/1 as it does among the
  // subfields, and the kludges between them leave no gap.
  EXPECT_EQ(Printable(back.chain_lines), Printable("\x01PATH: 1/1\rSEEN-BY: 1/1\r\x01PATH: 1/2\r"));
}

}  // namespace
}  // namespace kv
