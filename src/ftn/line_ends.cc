#include "ftn/line_ends.h"

namespace kv {

void AppendFtnLineEnds(std::string_view in, LineEndState& state, std::string& out) {
  out.reserve(out.size() + in.size());
  for (const char c : in) {
    if (c == '\n' && state.after_cr) {
      // The LF of a CR LF pair: its CR stands for both.
      state.after_cr = false;
      continue;
    }
    state.after_cr = c == '\r';
    out.push_back(c == '\n' ? '\r' : c);
  }
}

std::string FtnLineEnds(std::string_view text) {
  LineEndState state;
  std::string out;
  AppendFtnLineEnds(text, state, out);
  return out;
}

}  // namespace kv
