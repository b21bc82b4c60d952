/*
 * Keeps the list of area tags in step with its file, writes screen output, and ends a run. Attach
 * fills the in-memory set from Tags, and Add consults that set before it appends. ExitRoutine
 * reports first, then removes the work files, and closes the log only after its last line is
 * written.
 */
#include "run/run.h"

#include <cstdio>

#include "build_info.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

void EchoList::Attach(File f, State state) {
  // The path is read before f is moved from, and file_ must be set before Tags reads through it.
  path_ = f.path();
  file_ = std::move(f);
  state_ = state;
  listed_.clear();
  for (const std::string& t : Tags()) listed_.insert(t);
}

void EchoList::OpenTemporary(Files& files, const std::string& dir, bool emptied) {
  Attach(files.OpenOrCreate(dir + "echolog.$$$", emptied), State::kTemporary);
}

void EchoList::Add(std::string_view tag) {
  if (!file_.is_open()) return;
  if (listed_.contains(tag)) return;
  listed_.emplace(tag);
  // Tags moves the file position, so each append seeks to the end first.
  file_.SeekEnd();
  file_.Write(std::string(tag) + "\r\n");
}

std::vector<std::string> EchoList::Tags() {
  std::vector<std::string> tags;
  if (!file_.is_open()) return tags;
  file_.Seek(0);
  std::string content;
  char buf[4096];
  for (size_t n; (n = file_.Read(buf, sizeof buf)) > 0;) content.append(buf, n);
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find_first_of("\r\n\x1a", pos);
    if (end == std::string::npos) end = content.size();
    std::string_view line = std::string_view(content).substr(pos, end - pos);
    // The first word of the line is the tag.
    size_t b = 0;
    while (b < line.size() && IsBlank(line[b])) ++b;
    size_t e = b;
    while (e < line.size() && !IsBlank(line[e])) ++e;
    // For "ABC 12\r\n" b is 0 and e is 3, giving "ABC"; the empty line between CR and LF gives no
    // tag.
    if (e > b) tags.emplace_back(line.substr(b, e - b));
    pos = end + 1;
  }
  return tags;
}

void RunIo::Print(std::string_view s) const {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

File* TempFiles::Find(std::string_view name) const {
  // The pointer refers into a std::list, so adding other entries leaves it valid; it dangles once
  // ExitRoutine clears the list.
  for (Run::ExitFile& f : files)
    if (BaseName(f.path) == name) return &f.file;
  return nullptr;
}

File* Run::TempFile(std::string_view name) { return TempFiles{temp_files}.Find(name); }

namespace {

// "Total: toss - 5, dupes - 2": each non-zero total, a comma before every
// item but the first.
std::string TotalsLine(const RunTotals& t) {
  struct Item {
    const char* name;
    uint32_t value;
  } items[] = {{"toss", t.tossed},
               {"sent", t.sent},
               {"personal", t.personal},
               {"dupes", t.dupes},
               {"bad", t.bad}};
  std::string line = "Total:";
  bool any = false;
  for (const Item& it : items) {
    if (it.value == 0) continue;
    line += Format("%s %s - %u", any ? "," : "", it.name, it.value);
    any = true;
  }
  // With all totals zero the result is empty, and ExitRoutine then neither logs nor prints a
  // totals line.
  return any ? line.substr(0, 511) : std::string();
}

}  // namespace

int ExitRoutine(Run& run, const Fatal* fatal) {
  FatalCode code = fatal ? fatal->code() : FatalCode::kNone;
  int value = FatalExitValue(code);
  // Errors inside the exit routine are ignored: it always reaches the end.
  auto quietly = [](auto&& step) {
    try {
      step();
    } catch (const Fatal&) {
    }
  };

  // fatal may be null only with kNone, so the dereference below relies on that code having exit
  // value 0.
  if (value != 0 && code != FatalCode::kUsage) {
    std::string msg = FatalMessage(code, fatal->arg(), fatal->os_error());
    quietly([&] { run.Log(1, msg); });
    run.Print(msg + "\r\n");
    if (value < 0) {
      std::string where =
          Format("!!! Error was encountered in line %u of source file %s",
                 static_cast<unsigned>(fatal->where().line()), fatal->module().c_str());
      quietly([&] { run.Log(1, where); });
      run.Print(where + "\r\n");
    }
  }
  if (code == FatalCode::kUsage) run.Print(kUsageText);

  std::string totals = TotalsLine(run.totals);
  if (!totals.empty()) {
    quietly([&] { run.Log(1, totals); });
    run.Print("\r\n" + totals + "\r\n");
  }

  // Each file is closed before it is removed.
  for (auto* list : {&run.temp_files, &run.config_files}) {
    for (Run::ExitFile& f : *list) {
      f.file.CloseQuietly();
      run.files.Remove(f.path);
    }
    list->clear();
  }

  // Close has its own guard, so it runs even when writing the last line fails.
  if (run.log.on()) {
    quietly([&] { run.log.Log(1, Format("End, Kelvane %s\r\n", kVersion)); });
    quietly([&] { run.log.Close(); });
  }
  run.Print(Format("The Velmora Tosser version %s finished.\r\n", kVersion));
  quietly([&] { run.echo_list.Close(); });
  run.dev_null.CloseQuietly();
  // A negative value keeps its low byte: -1 becomes 255.
  return value & 0xFF;
}

}  // namespace kv
