#include "ftn/template.h"

#include <algorithm>

#include "build_info.h"
#include "ftn/line_ends.h"
#include "run/dates.h"
#include "run/text.h"

namespace kv {
namespace {

enum Var {
  kTfname,
  kTlname,
  kTname,
  kFfname,
  kFlname,
  kFname,
  kTaddr,
  kFaddr,
  kDate,
  kTime,
  kText,
  kSubj,
  kArea,
  kVersionVar,
  kReturn,
  kFile,
  kVarCount
};

// Matched in this order as a prefix of the text after "@", so that
// @tfname is never taken for @fname.
constexpr std::string_view kVarNames[kVarCount] = {
    "tfname", "tlname", "tname", "ffname", "flname", "fname",   "taddr",  "faddr",
    "date",   "time",   "text",  "subj",   "area",   "version", "return", "file:"};

std::string FirstName(const std::string& name) {
  size_t blank = name.find(' ');
  return blank == std::string::npos ? name : name.substr(0, blank);
}

std::string LastName(const std::string& name) {
  size_t blank = name.find(' ');
  if (blank == std::string::npos) return name;
  size_t start = name.find_first_not_of(' ', blank);
  return start == std::string::npos ? std::string() : name.substr(start);
}

// TranslateRusHp turns two bytes of an old Russian code page into the
// Latin letters they look like.
void Translate(std::string& s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) == 0x8D)
      c = 'H';
    else if (static_cast<unsigned char>(c) == 0xE0)
      c = 'p';
  }
}

// Passes the merged text on with FTN line ends, whatever line ends the
// template, the text and the @file: inserts were written with.
struct FtnOut {
  const TemplatePieceFn& out;
  LineEndState state{};
  std::string converted{};
  void operator()(std::string_view s) {
    converted.clear();
    AppendFtnLineEnds(s, state, converted);
    out(converted);
  }
  bool full() const { return false; }
};

// Collects at most `limit` bytes; what goes beyond is not kept.
struct StringOut {
  std::string& s;
  size_t limit;
  void operator()(std::string_view v) { s.append(v.substr(0, limit - std::min(limit, s.size()))); }
  bool full() const { return s.size() >= limit; }
};

}  // namespace

template <typename Out>
void TemplateExpander::ExpandLine(std::string_view line, const TemplateTextReader* text,
                                  const TemplateFields& f, Out& out) const {
  size_t pos = 0;
  while (pos < line.size()) {
    size_t at = line.find('@', pos);
    if (at == std::string_view::npos) {
      out(line.substr(pos));
      return;
    }
    out(line.substr(pos, at - pos));
    std::string_view after = line.substr(at + 1);
    int var = -1;
    for (int v = 0; v < kVarCount; ++v) {
      if (StartsWithNoCase(after, kVarNames[v])) {
        var = v;
        break;
      }
    }
    if (var < 0) {
      out("@");
      pos = at + 1;
      continue;
    }
    pos = at + 1 + kVarNames[var].size();
    switch (var) {
      case kTfname: out(FirstName(f.to)); break;
      case kTlname: out(LastName(f.to)); break;
      case kTname: out(f.to); break;
      case kFfname: out(FirstName(f.from)); break;
      case kFlname: out(LastName(f.from)); break;
      case kFname: out(f.from); break;
      case kTaddr: out(ToString(f.dest)); break;
      case kFaddr: out(ToString(f.orig)); break;
      case kDate: out(FtsDateOf(now_).substr(0, 9)); break;
      case kTime: out(FtsDateOf(now_).substr(11, 8)); break;
      case kSubj: out(f.subject); break;
      case kArea: out(f.area); break;
      case kVersionVar: out(kVersion); break;
      case kReturn: out("\r"); break;
      case kText:
        if (text != nullptr && *text) {
          (*text)([&](std::string_view piece) {
            std::string copy(piece);
            if (translate_) Translate(copy);
            out(copy);
          });
        }
        break;
      case kFile: {
        size_t end = pos;
        while (end < line.size() && !IsBlank(line[end])) ++end;
        std::string path(line.substr(pos, end - pos));
        // The path and the one white-space character that ends it are used up.
        pos = end < line.size() ? end + 1 : end;
        if (!file_ || out.full()) break;
        file_(path, [&](std::string_view piece) {
          std::string copy(piece);
          for (char& c : copy)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n') c = ' ';
          if (translate_) Translate(copy);
          out(copy);
          return !out.full();
        });
        break;
      }
    }
  }
}

void TemplateExpander::Merge(const TemplateReader& templ, const TemplateTextReader& text,
                             const TemplateFields& fields, const TemplatePieceFn& out) const {
  FtnOut sink{out};
  // Blocks of at most 4096 bytes cut back to their last line end, taken
  // line by line with their line ends.
  std::string pending;
  char buf[4096];
  for (;;) {
    size_t n = templ(buf, sizeof buf);
    pending.append(buf, n);
    bool last = n < sizeof buf;
    size_t cut = pending.find_last_of("\r\n");
    if (last) cut = pending.empty() ? std::string::npos : pending.size() - 1;
    if (cut != std::string::npos || pending.size() >= sizeof buf) {
      size_t len = cut != std::string::npos ? cut + 1 : pending.size();
      std::string block = pending.substr(0, len);
      pending.erase(0, len);
      for (char& c : block)
        if (static_cast<unsigned char>(c) == 0x8D) c = 'H';
      size_t pos = 0;
      while (pos < block.size()) {
        size_t eol = block.find_first_of("\r\n", pos);
        if (eol == std::string::npos)
          eol = block.size();
        else {
          while (eol < block.size() && (block[eol] == '\r' || block[eol] == '\n')) ++eol;
        }
        ExpandLine(std::string_view(block).substr(pos, eol - pos), &text, fields, sink);
        pos = eol;
      }
    }
    if (last) break;
  }
}

std::string TemplateExpander::Expand(std::string_view value, const TemplateFields& fields,
                                     size_t width) const {
  std::string v(value);
  for (char& c : v)
    if (static_cast<unsigned char>(c) == 0x8D) c = 'H';
  std::string result;
  StringOut sink{result, width};
  ExpandLine(v, nullptr, fields, sink);
  return result;
}

}  // namespace kv
