/*
 * Runs external archivers to unpack inbound bundles and to pack packets into outbound ones. A
 * bundle to unpack is matched to an archiver definition by its signature bytes, a packet to pack
 * by the packer's name; from there both directions share Execute, which turns the command template
 * into arguments through BuildArgs and runs it. Status 0 means success and lets Unpack and
 * Compress delete their source. When an archiver ran and failed, AfterFailure may rename the
 * source instead, and the status still reaches the caller.
 */
#include "outbound/archives.h"

#include <cerrno>

#include "config/line_reader.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {
namespace {

// Both limits cut silently: words past the twentieth are dropped, and a longer word, replacement
// included, keeps its first 256 bytes.
constexpr size_t kMaxWords = 20;
constexpr size_t kMaxWordLength = 256;

}  // namespace

// A dot counts only within the last path component: "out/12.pkt" gives "out/12.ouf", while
// "out.d/12" gives "out.d/12.ouf".
std::string ListFileOf(const std::string& file) {
  size_t dot = file.rfind('.');
  size_t slash = file.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return file + ".ouf";
  return file.substr(0, dot + 1) + "ouf";
}

// The first definition in list_ that matches wins, so their order matters when signatures overlap.
// The result points into list_ and is null when the bundle cannot be opened or nothing matches.
const ArchiverRecord* Archives::Recognise(const std::string& bundle) {
  File f = io_.files.TryOpenRead(bundle);
  if (!f.is_open()) return nullptr;
  uint64_t size = f.Length();
  for (const ArchiverRecord& rec : list_) {
    // A definition without signature bytes cannot recognise anything.
    if (rec.signature.empty()) continue;
    // A negative offset counts back from the end of the file: with 1000 bytes and offset -4 the
    // signature is read at 995.
    int64_t pos = rec.signature_offset >= 0 ? rec.signature_offset
                                            : static_cast<int64_t>(size) + rec.signature_offset - 1;
    // The file is shorter than the offset reaches back, so this definition cannot match.
    if (pos < 0) continue;
    uint8_t buf[10];
    size_t n = f.ReadAt(static_cast<uint64_t>(pos), buf, sizeof buf);
    // A short read near the end of the file must not be compared, as the rest of buf is unset. It
    // also means that a signature longer than buf never matches.
    if (n < rec.signature.size()) continue;
    if (std::equal(rec.signature.begin(), rec.signature.end(), buf)) return &rec;
  }
  return nullptr;
}

// Expands a command template into an argument list. With archive "b.zip", the word "-x%Ay" becomes
// "-xb.zip" and "y". Replaced text is not scanned again, so a percent sign in a file name stays as
// it is.
std::vector<std::string> Archives::BuildArgs(const std::string& command, bool script,
                                             const std::string& archive,
                                             const std::string& file) const {
  std::vector<std::string> words;
  for (const std::string& w : SplitWords(command)) {
    if (words.size() >= kMaxWords) break;
    // A word holding %A, %F or %P becomes the text before it followed by
    // the replacement; what follows the sequence starts a new word.
    std::string rest = w;
    // Each pass handles one sequence and goes on with the text after it, so one template word can
    // yield several; that is why the word limit is tested again at each push.
    for (;;) {
      size_t p = 0;
      std::string value;
      bool found = false;
      for (; p + 1 < rest.size(); ++p) {
        // A percent sign that starts no known sequence stays in the word as plain text.
        if (rest[p] != '%') continue;
        char c = AsciiUpper(rest[p + 1]);
        if (c == 'A')
          value = archive;
        else if (c == 'F')
          value = file;
        else if (c == 'P')
          value = extract_dir_.empty() ? cfg_.work_dir : extract_dir_;
        else
          continue;
        found = true;
        break;
      }
      if (!found) {
        if (!rest.empty() && words.size() < kMaxWords)
          words.push_back(rest.substr(0, kMaxWordLength));
        break;
      }
      if (words.size() < kMaxWords)
        words.push_back((rest.substr(0, p) + value).substr(0, kMaxWordLength));
      rest = rest.substr(p + 2);
      if (rest.empty()) break;
    }
  }
  if (!script) return words;
  // A script is run through the shell as one command line in which every
  // word is quoted, so that every argument arrives as it is.
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    line += ShellQuote(w);
  }
  const char* shell = std::getenv("SHELL");
  return {shell && *shell ? shell : "/bin/sh", "-c", line};
}

// Runs the archiver once for `file` and then once for each entry of its list file. Only the status
// of the first run is returned; those of the listed entries do not affect it.
int Archives::Execute(const ArchiverRecord& rec, bool extract, const std::string& archive,
                      const std::string& file, const std::string& screen_line,
                      const std::string& log_line) {
  const std::string& command = extract ? rec.extract : rec.add;
  bool script = extract ? rec.extract_shell : rec.add_shell;
  bool quiet = cfg_.quiet_arc || io_.quiet;
  auto spawn = [&](const std::string& f) {
    std::vector<std::string> args = BuildArgs(command, script, archive, f);
    // An empty command starts nothing and counts as a failure, since 255 is not 0.
    if (args.empty()) return 255;
    if (quiet) {
      SilenceOutput silence(io_.files);
      return io_.files.RunProgram(args).code();
    }
    return io_.files.RunProgram(args).code();
  };
  // With the archiver's own output silenced, this line is what the user sees of the run.
  if (quiet) io_.Print(screen_line);
  io_.Log(2, log_line);
  int status = spawn(file);
  // Running out of memory while starting the program ends the whole run; other failures go back to
  // the caller as a status.
  if (status < 0 && errno == ENOMEM) RaiseFatal(FatalCode::kSpawn);
  // Files listed beside the packet go into the same bundle.
  std::string list = ListFileOf(file);
  if (io_.files.SizeOf(list) > 0) {
    File lf = io_.files.TryOpenRead(list);
    if (lf.is_open()) {
      LineReader lr(lf, kOtherChunk, list);
      lr.set_warnings(false);
      while (lr.NextLine()) {
        std::string entry(lr.line());
        if (!entry.empty()) spawn(entry);
      }
    }
  }
  return status;
}

// Moves the source of a failed run out of the way and returns `status` unchanged, whether or not
// the move works. A bundle stays where it is unless rename_bad is set.
int Archives::AfterFailure(const std::string& source, int status, bool bundle) {
  if (bundle && !cfg_.rename_bad) return status;
  std::string target;
  if (bundle) {
    size_t dot = source.rfind('.');
    size_t slash = source.rfind('/');
    target = source;
    // Only the first letter of the extension changes: "0001.mo1" becomes "0001.bo1". A name
    // without an extension is kept as the wished target, and FreeName then finds one beside it.
    if (dot != std::string::npos && dot + 1 < source.size() &&
        (slash == std::string::npos || slash < dot))
      target[dot + 1] = 'b';
  } else {
    size_t dot = source.rfind('.');
    target = (dot == std::string::npos ? source : source.substr(0, dot)) + ".out";
  }
  // A file of that name is never replaced: the source goes beside it.
  std::optional<std::string> free = io_.files.FreeName(target);
  bool ok = free && io_.files.Move(source, *free) == MoveResult::kMoved;
  std::string msg = Format("??? Rename of file %s (Archiver's error %X)%s", source.c_str(),
                           static_cast<unsigned>(status), ok ? "" : " fails");
  io_.Log(1, msg);
  if (!io_.quiet) io_.Print("\r\n" + msg + "\r\n");
  return status;
}

// The bundle is removed only on status 0. An unrecognised one gives -1 and keeps its name, because
// no archiver has run on it.
int Archives::Unpack(const std::string& bundle, const std::string& mask) {
  const ArchiverRecord* rec = Recognise(bundle);
  if (rec == nullptr) {
    std::string msg = Format("??? Unknown archive type - %s\r\n", bundle.c_str());
    io_.Log(1, msg);
    io_.Show("\r\n" + msg + "\r\n");
    return -1;
  }
  int status =
      Execute(*rec, true, bundle, mask, Format("Decompressing archive %s\r\n", bundle.c_str()),
              Format("Un%sing %s", rec->name.c_str(), bundle.c_str()));
  if (status == 0) {
    io_.files.Remove(bundle);
    return 0;
  }
  return AfterFailure(bundle, status, true);
}

int Archives::Compress(const std::string& bundle, const std::string& packet, uint64_t bytes,
                       const FtnAddress& link, const std::string& packer) {
  bool ran = false;
  int status = CompressKeeping(bundle, packet, bytes, link, packer, &ran);
  // Nothing was started (no bytes or an unknown packer), so the packet keeps its name rather than
  // being renamed as a failed one.
  if (!ran) return status;
  if (status == 0) {
    // The list file goes along with the packet, as its entries were handed to the archiver in the
    // same Execute call.
    io_.files.Remove(packet);
    io_.files.Remove(ListFileOf(packet));
    return 0;
  }
  return AfterFailure(packet, status, false);
}

// Packs like Compress but leaves the packet and its list file in place whatever the outcome. `ran`
// may be null; it separates a -1 returned before any start from a status that Execute gave.
int Archives::CompressKeeping(const std::string& bundle, const std::string& packet, uint64_t bytes,
                              const FtnAddress& link, const std::string& packer, bool* ran) {
  if (ran != nullptr) *ran = false;
  // `bytes` serves only this test and the messages; the archiver is not told the size.
  if (bytes == 0) return -1;
  const ArchiverRecord* rec = nullptr;
  for (const ArchiverRecord& r : list_)
    if (EqualsNoCase(r.name, packer)) {
      rec = &r;
      break;
    }
  if (rec == nullptr) {
    std::string msg = Format("??? Unknown archive type - %s\r\n", packer.c_str());
    io_.Log(1, msg);
    io_.Show("\r\n" + msg + "\r\n");
    return -1;
  }
  std::string addr = ToString(link);
  // Set before the call, so it is also true when the archiver could not be started.
  if (ran != nullptr) *ran = true;
  int status = Execute(
      *rec, false, bundle, packet,
      Format("Compressing %lu bytes for %s\r\n", static_cast<unsigned long>(bytes), addr.c_str()),
      Format("%sing %lu bytes for %s", rec->name.c_str(), static_cast<unsigned long>(bytes),
             addr.c_str()));
  return status;
}

}  // namespace kv
