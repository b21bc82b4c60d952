#include "msgbase/template_engine.h"

#include <sys/types.h>

#include <cerrno>

#include "run/fatal.h"

namespace kv {

namespace {

// The blocks in which the text file and the @file: inserts are read.
constexpr size_t kReadBlock = 4096;

// The file of an @file: insert, passed on while `out` takes more.
void ReadInsert(Files& files, const std::string& path, const TemplateInsertFn& out) {
  File inc = files.TryOpenRead(path);
  if (!inc.is_open()) return;
  // Read through the seam without the fatal rule of File::Read: a path
  // that opens but cannot be read (a directory) inserts nothing instead of
  // ending the run.
  char buf[kReadBlock];
  bool more = true;
  for (ssize_t n; more && (n = files.io().Read(inc.fd(), buf, sizeof buf)) > 0;)
    more = out(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

TemplateEngine::TemplateEngine(Files& files, bool translate_rus_hp, time_t now)
    : files_(files),
      expander_(translate_rus_hp, now,
                [&fs = files](const std::string& path, const TemplateInsertFn& out) {
                  ReadInsert(fs, path, out);
                }) {}

File TemplateEngine::Merge(File* text, File& templ, const TemplateFields& fields,
                           const std::string& work_path) {
  File out = files_.TryOpenOrCreate(work_path, true);
  if (!out.is_open()) RaiseFatal(FatalCode::kOpenCreate, "kelvtmpl.$$$", errno);
  templ.Seek(0);
  TemplateTextReader read_text;
  if (text != nullptr && text->is_open()) {
    read_text = [text](const TemplatePieceFn& piece) {
      text->Seek(0);
      char buf[kReadBlock];
      for (size_t n; (n = text->Read(buf, sizeof buf)) > 0;) piece(std::string_view(buf, n));
    };
  }
  expander_.Merge([&templ](char* buf, size_t n) { return templ.Read(buf, n); }, read_text, fields,
                  [&out](std::string_view s) { out.Write(s); });
  out.Seek(0);
  return out;
}

}  // namespace kv
