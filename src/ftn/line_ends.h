#pragma once

// Line ends of message text. FTN message text ends its lines with CR
// alone; text files written on Unix end them with LF and those written on
// DOS with CR LF. Every text file that becomes message text (posted
// files, the report file, templates, Echo Manager help and rules) goes
// through here, so that a reader shows its lines as they were written.

#include <string>
#include <string_view>

namespace kv {

// What one piece of text leaves for the next: whether it ended in a CR,
// so that a CR LF pair split between two reads is still one line end.
struct LineEndState {
  bool after_cr = false;
};

// Appends `in` to `out` with FTN line ends: LF, CR LF and CR each become
// one CR; every other byte is kept. Pieces of one text are passed in
// order with the same state.
void AppendFtnLineEnds(std::string_view in, LineEndState& state, std::string& out);

// A whole text with FTN line ends.
std::string FtnLineEnds(std::string_view text);

}  // namespace kv
