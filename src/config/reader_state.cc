#include "config/reader_state.h"

#include <cerrno>
#include <cstring>

#include "run/text.h"

namespace kv {

void ReportConfigProblem(RunIo io, Config& cfg, std::string text) {
  io.Print(text + "\r\n");
  cfg.load_warnings.push_back(std::move(text));
}

void ReportConfigProblem(RunIo io, Config& cfg, const LineReader& lr, std::string_view what) {
  ReportConfigProblem(
      io, cfg, "??? " + lr.name() + Format(" line %d: ", lr.line_number()) + std::string(what));
}

File OpenConfigPart(RunIo io, Config& cfg, const std::string& path, bool check) {
  if (!check) return io.files.OpenExisting(path, Files::kMustExist);
  File in = io.files.TryOpenRead(path);
  if (!in.is_open())
    ReportConfigProblem(io, cfg, "??? " + path + ": cannot be read (" + std::strerror(errno) + ")");
  return in;
}

void ReportUnknownKeyword(RunIo io, Config& cfg, const LineReader& lr, std::string_view word,
                          bool check) {
  const std::string shown = CutTo(word, kLogLineWidth);
  if (check)
    ReportConfigProblem(io, cfg, lr, "unknown keyword \"" + shown + "\"");
  else
    io.Print("Incorrect keyword \"" + shown + "\" in " + lr.name() +
             Format(" (line %d)\r\n", lr.line_number()));
}

void ReportConfigLine(ConfigReader& r, std::string text) {
  ReportConfigProblem(r.io, r.cfg, std::move(text));
}

void WarnConfigLine(ConfigReader& r, const LineReader& lr, std::string_view what) {
  ReportConfigProblem(r.io, r.cfg, lr, what);
}

// The warning leaves the result alone: 999999 in a capping range 0-65535 is reported and comes
// back with value 65535.
CheckedNumber LineNumbers::Check(std::string_view word, std::string_view number,
                                 const NumberRange& range, NumberUnit unit) {
  CheckedNumber n = CheckNumber(number, range, unit);
  if (n.check != NumberCheck::kGood) {
    // Without a word the item stands alone, which avoids a double space before "without a value".
    const std::string shown = word.empty() ? item_ : item_ + " " + std::string(word);
    WarnConfigLine(r_, lr_, NumberProblem(shown, n, range));
  }
  return n;
}

}  // namespace kv
