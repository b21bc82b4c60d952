#pragma once

// The template engine: merges a template text with the fields of the
// message being made. "@" followed by a variable name (letter case
// ignored; the first name of the table that begins the text wins) is
// replaced by its value: @tfname, @tlname, @tname, @ffname, @flname,
// @fname, @taddr, @faddr, @date, @time, @text, @subj, @area, @version,
// @return and @file:<path>. An "@" that starts no variable stays as it is.
//
// Errors: Merge raises fatal error 2 naming "kelvtmpl.$$$" when the work
// file cannot be created; reading the template or the text file and
// writing the work file end the run on failure (File::Read, File::Write).
// An @file: that cannot be opened or read (missing, a directory) inserts
// nothing.

#include <ctime>
#include <string>
#include <string_view>

#include "run/address.h"
#include "run/files.h"

namespace kv {

struct TemplateFields {
  std::string to;
  std::string from;
  std::string subject;
  std::string area;  // tag of the current area
  FtnAddress dest;
  FtnAddress orig;
};

class TemplateEngine {
 public:
  TemplateEngine(Files& files, bool translate_rus_hp)
      : files_(files), translate_(translate_rus_hp) {}

  // The clock of @date and @time (tests fix it); the system clock when
  // not set. It is read each time one of them is met.
  void set_clock(time_t (*clock)()) { clock_ = clock; }

  // Merges the template file (and the optional text file for @text) into
  // the work file at `work_path` (created or emptied; fatal error 2 naming
  // "kelvtmpl.$$$" when it cannot be created) and returns it positioned
  // at its start. The merged text is message text: its line ends are FTN
  // line ends (LF, CR LF and CR each become one CR). The caller deletes
  // it when done.
  File Merge(File* text, File& templ, const TemplateFields& fields, const std::string& work_path);
  // Expands a short value (Subj, TearLine, Origin, ForwardString) in
  // memory, without a text file, cut to `width` characters (an @file: is
  // read no further than that).
  std::string Expand(std::string_view value, const TemplateFields& fields, size_t width);

 private:
  // Expands one line (with its line end) and passes the output on.
  template <typename Out>
  void ExpandLine(std::string_view line, File* text, const TemplateFields& f, Out& out);

  // The FTS date string of the moment.
  std::string Now() const;

  Files& files_;
  bool translate_;
  time_t (*clock_)() = nullptr;
};

}  // namespace kv
