#pragma once

// The template engine: merges a template text with the fields of the
// message being made. "@" followed by a variable name (letter case
// ignored; the first name of the table that begins the text wins) is
// replaced by its value: @tfname, @tlname, @tname, @ffname, @flname,
// @fname, @taddr, @faddr, @date, @time, @text, @subj, @area, @version,
// @return and @file:<path>. An "@" that starts no variable stays as it is.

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

  // Merges the template file (and the optional text file for @text) into
  // the work file at `work_path` (created or emptied; fatal error 2 naming
  // "kelvtmpl.$$$" when it cannot be created) and returns it positioned
  // at its start. The caller deletes it when done.
  File Merge(File* text, File& templ, const TemplateFields& fields, const std::string& work_path);
  // Expands a short value (Subj, TearLine, Origin, ForwardString) in
  // memory, without a text file, cut to `width` characters.
  std::string Expand(std::string_view value, const TemplateFields& fields, size_t width);

 private:
  // Expands one line (with its line end) and passes the output on.
  template <typename Out>
  void ExpandLine(std::string_view line, File* text, const TemplateFields& f, Out& out);

  Files& files_;
  bool translate_;
};

}  // namespace kv
