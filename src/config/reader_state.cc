#include "config/reader_state.h"

#include "run/text.h"

namespace kv {

void ReportConfigLine(ConfigReader& r, std::string text) {
  r.run.Print(text + "\r\n");
  r.cfg.load_warnings.push_back(std::move(text));
}

void WarnConfigLine(ConfigReader& r, const LineReader& lr, std::string_view what) {
  ReportConfigLine(r,
                   "??? " + lr.name() + Format(" line %d: ", lr.line_number()) + std::string(what));
}

CheckedNumber LineNumbers::Check(std::string_view word, std::string_view number,
                                 const NumberRange& range, NumberUnit unit) {
  CheckedNumber n = CheckNumber(number, range, unit);
  if (n.check != NumberCheck::kGood) {
    const std::string shown = word.empty() ? item_ : item_ + " " + std::string(word);
    WarnConfigLine(r_, lr_, NumberProblem(shown, n, range));
  }
  return n;
}

}  // namespace kv
