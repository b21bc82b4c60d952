#pragma once

// The control information of a message as JAM subfields, and back.
//
// This system stores a message's control information as a Squish frame
// holds it: the control block (the kludge lines, each beginning with its
// 01 byte, one after the other, as BuildControlBlock makes it) and, at the
// end of the text, the SEEN-BY and PATH lines, each ended by CR. In a JAM
// header the same information is a list of subfields; ControlToJam makes
// the list and ControlFromJam gives the block and the lines back, so that
// the control-line parser reads a message from a JAM area as it reads it
// from a Squish area.
//
// Kludges, in the order of the block:
//   01 "MSGID:" data   -> MSGID      (data of at most 100 bytes)
//   01 "REPLY:" data   -> REPLYID    (at most 100)
//   01 "PID:" data     -> PID        (at most 40)
//   01 "FLAGS" data    -> FLAGS
//   01 "TZUTC:" data   -> TZUTCINFO  (data of the form [+|-]HHMM)
//   any other kludge   -> FTSKLUDGE  (the line without its 01 byte)
// A keyword counts when a blank or the end of the line follows it. A
// MSGID, REPLY, PID or TZUTC whose data does not fit its subfield goes
// into FTSKLUDGE as keyword, one blank and data. As JAM stores them, data
// is kept without the blanks around it and FTSKLUDGE data is cut to 255
// bytes. FLAGS keeps all its words, and INTL, FMPT and TOPT are kept as
// FTSKLUDGE, so that every kludge comes back.
// Bytes in front of the first 01 byte are not stored: there stands the
// plain AREA line, and the area of a JAM base is the base itself (the
// reader puts the area's AREA line in front of the kludges, as it does for
// Squish). The 01 "AREA:" line of BadArea and carbon copies is an
// ordinary kludge. The block ends at its first NUL.
//
// SEEN-BY and PATH: the lines at the end of the text, from the first of
// the run of lines that reaches the end where each is "SEEN-BY: " or
// 01 "PATH: ", data (no blank at either end, no NUL) and CR, go into
// SEENBY2D and PATH2D in their order; the text keeps what stands before
// them. A line of another form (an LF after the CR, a blank at the end, a
// line that does not end with CR) stays in the text with all that stands
// before it.
// On the way back the lines are rebuilt in subfield order, to be appended
// at the end of the text, where a Squish frame's text has them.
//
// Every message then comes back with its kludges in their order, its
// SEEN-BY and PATH lines in theirs and its text, byte for byte, when its
// kludges and lines have no blanks around their data and keep within the
// subfield limits; otherwise with those blanks left out and an FTSKLUDGE
// cut to 255 bytes. The subfields come out kludges first, then SEEN-BY
// and PATH.
//
// Errors: nothing here fails.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/jam_format.h"

namespace kv {

struct JamControl {
  std::vector<JamSubfield> subfields;
  // How much of the text goes into the .jdt: the bytes before the SEEN-BY
  // and PATH lines.
  size_t text_length = 0;
};

// The subfields of a control block and of the SEEN-BY and PATH lines at
// the end of `text`. `text` may also be the last part of a longer text
// when it begins at a line start; text_length then counts from there, and
// lines of the run before that part stay in the text.
JamControl ControlToJam(std::string_view control, std::string_view text);

struct JamControlText {
  // The control block, without a closing NUL, as the control-line parser
  // takes it.
  std::string control;
  // The SEEN-BY and PATH lines, each ended by CR, to append to the text.
  std::string chain_lines;
};

// The control block and the SEEN-BY and PATH lines of a header's
// subfields. Only MSGID, REPLYID, PID, FLAGS, TZUTCINFO, FTSKLUDGE,
// SEENBY2D and PATH2D are read (and only with HiID 0); the names,
// addresses, subject, files and TRACE belong to the header. Data that
// another program wrote is taken as a line can hold it: a kludge up to its
// first NUL, a SEEN-BY or PATH line up to its first CR or NUL, without
// blanks around it.
JamControlText ControlFromJam(std::span<const JamSubfield> subfields);

}  // namespace kv
