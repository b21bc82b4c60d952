#pragma once

// The template engine over files: merges a template file (and the text
// file of @text) into the template work file, and expands short values,
// opening the files that @file: names. The expansion itself is the
// template expander's (ftn/template.h); this wrapper only reads and
// writes the files. It sits in the message base, the lowest layer that
// expands a template (the ForwardString of a carbon copy).
//
// Errors: Merge raises fatal error 2 naming "kelvtmpl.$$$" when the work
// file cannot be created; reading the template or the text file and
// writing the work file end the run on failure (File::Read, File::Write).
// An @file: that cannot be opened or read (missing, a directory) inserts
// nothing.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "ftn/template.h"
#include "run/files.h"

namespace kv {

class TemplateEngine {
 public:
  // `now` is the moment @date and @time show.
  TemplateEngine(Files& files, bool translate_rus_hp, time_t now);

  // Merges the template file (and the optional text file for @text) into
  // the work file at `work_path` (created or emptied; fatal error 2 naming
  // "kelvtmpl.$$$" when it cannot be created) and returns it positioned
  // at its start. Both files are read from their start. The merged text
  // is message text: its line ends are FTN line ends (LF, CR LF and CR
  // each become one CR). The caller deletes it when done.
  File Merge(File* text, File& templ, const TemplateFields& fields, const std::string& work_path);
  // Expands a short value (Subj, TearLine, Origin, ForwardString) in
  // memory, without a text file, cut to `width` characters (an @file: is
  // read no further than that).
  std::string Expand(std::string_view value, const TemplateFields& fields, size_t width) const {
    return expander_.Expand(value, fields, width);
  }

 private:
  Files& files_;
  TemplateExpander expander_;
};

}  // namespace kv
