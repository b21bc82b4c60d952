#pragma once

// The template expander: merges a template text with the fields of the
// message being made. "@" followed by a variable name (letter case
// ignored; the first name of the table that begins the text wins) is
// replaced by its value: @tfname, @tlname, @tname, @ffname, @flname,
// @fname, @taddr, @faddr, @date, @time, @text, @subj, @area, @version,
// @return and @file:<path>. An "@" that starts no variable stays as it is.
//
// The expander reads no file and no clock: the template, the text of
// @text and the files of @file: come through the caller's readers, and
// @date and @time show the moment the caller gives. The template engine
// of the message base (msgbase/template_engine.h) feeds it from files.
//
// Errors: nothing here fails; the readers report their own failures.

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "run/address.h"

namespace kv {

struct TemplateFields {
  std::string to;
  std::string from;
  std::string subject;
  std::string area;  // tag of the current area
  FtnAddress dest;
  FtnAddress orig;
};

// Takes one piece of a text.
using TemplatePieceFn = std::function<void(std::string_view)>;
// Reads up to `n` bytes of the template into `buf`, going on where the
// last read ended, and returns how many it read: fewer only at the end of
// the template (a short read ends it).
using TemplateReader = std::function<size_t(char* buf, size_t n)>;
// Passes the text of @text, whole and from its start, to `out` in pieces.
using TemplateTextReader = std::function<void(const TemplatePieceFn& out)>;
// Takes one piece of an @file: insert; false once it takes no more.
using TemplateInsertFn = std::function<bool(std::string_view)>;
// Passes the content of the file at `path` (@file:) to `out` in pieces,
// from its start, for as long as `out` returns true; passes nothing when
// the file cannot be opened or read.
using TemplateFileReader =
    std::function<void(const std::string& path, const TemplateInsertFn& out)>;

class TemplateExpander {
 public:
  // `now` is the moment @date and @time show; `file` reads the files of
  // @file: (unset: they insert nothing).
  TemplateExpander(bool translate_rus_hp, time_t now, TemplateFileReader file)
      : translate_(translate_rus_hp), now_(now), file_(std::move(file)) {}

  // Merges the template that `templ` reads (in blocks of 4096 bytes cut
  // back to their last line end) with `fields` and the text that `text`
  // passes for @text (unset: @text inserts nothing), and passes the merged
  // text to `out` in pieces. The merged text is message text: its line
  // ends are FTN line ends (LF, CR LF and CR each become one CR).
  void Merge(const TemplateReader& templ, const TemplateTextReader& text,
             const TemplateFields& fields, const TemplatePieceFn& out) const;
  // Expands a short value (Subj, TearLine, Origin, ForwardString) in
  // memory, without a text, cut to `width` characters (an @file: is read
  // no further than that; one met when the value is full is not read).
  std::string Expand(std::string_view value, const TemplateFields& fields, size_t width) const;

 private:
  // Expands one line (with its line end) and passes the output on.
  template <typename Out>
  void ExpandLine(std::string_view line, const TemplateTextReader* text, const TemplateFields& f,
                  Out& out) const;

  bool translate_;
  time_t now_;
  TemplateFileReader file_;
};

}  // namespace kv
