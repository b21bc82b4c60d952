#include "maint/untoss.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>

#include "ftn/message.h"
#include "maint/area_files.h"
#include "msgbase/squish_io.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr size_t kStemLength = 8;
constexpr unsigned kMaxCounter = 999;
constexpr std::string_view kSeenByLine = "\rSEEN-BY: ";

// The first 8 characters of the From name, each one that is not a letter
// or digit made "_", filled up with "_".
std::string FileStem(std::string_view from) {
  std::string stem;
  for (size_t i = 0; i < kStemLength; ++i) {
    const unsigned char c = i < from.size() ? static_cast<unsigned char>(from[i]) : '_';
    stem.push_back(c < 0x80 && std::isalnum(c) ? static_cast<char>(c) : '_');
  }
  return stem;
}

// The day directory of a message: "%04u%02u%02u/" of its written date.
std::string DayDirectory(const std::string& root, uint32_t written) {
  const ParsedDate d = UnpackStamp(written);
  return root + Format("%04u%02u%02u/", d.year + 1980u, d.month, d.day);
}

// Creates the first free file "<stem>.000", "<stem>.001", ... of `dir`;
// a closed handle when every name is taken.
File CreateFree(Files& files, const std::string& dir, const std::string& stem) {
  for (unsigned n = 0; n <= kMaxCounter; ++n) {
    const std::string path = dir + stem + Format(".%03u", n);
    const int fd = files.io().Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return File(files, fd, path);
    if (errno != EEXIST) RaiseFatal(FatalCode::kOpenCreate, path, errno);
  }
  return File();
}

// Writes the message text up to and including the CR that begins its
// first SEEN-BY line.
void WriteBody(Files& files, const Message& m, size_t chunk, File& out) {
  bool done = false;
  bool after_cr = false;
  ForEachTextChunk(files, m, chunk, [&](std::string_view piece) {
    if (done) return;
    if (after_cr && StartsWith(piece, kSeenByLine.substr(1))) {
      done = true;
      return;
    }
    const size_t at = piece.find(kSeenByLine);
    if (at != std::string_view::npos) {
      piece = piece.substr(0, at + 1);
      done = true;
    }
    out.Write(piece);
    after_cr = !piece.empty() && piece.back() == '\r';
  });
}

// Empties the base: no messages, no frames, a 256-byte data file and an
// empty index.
void EmptyBase(MessageBase& base) {
  AreaFiles& f = base.slot(SlotId::kMain).files();
  base.ReadBaseHeader(SlotId::kMain);
  SquishBaseHeader& h = f.header;
  h.message_count = 0;
  h.highest_message = 0;
  h.first_frame = h.last_frame = h.first_free_frame = h.last_free_frame = 0;
  h.end_of_file = SquishBaseHeader::kEncodedSize;
  // The header first: should the run end here, the base already counts
  // no messages and its next message goes at offset 256.
  base.WriteBaseHeader(SlotId::kMain);
  f.sqd.Truncate(SquishBaseHeader::kEncodedSize);
  f.sqi.Truncate(0);
  f.sqd.Flush();
  f.sqi.Flush();
  f.window.Reset();
}

}  // namespace

UntossResult UntossArea(MessageBase& base) {
  const RunIo io = base.io();
  const Config& cfg = base.cfg();
  AreaSlot& slot = base.slot(SlotId::kMain);
  UntossResult r;
  if (!slot.usable() || !slot.files().sqd.is_open()) {
    base.Close(SlotId::kMain, false);
    return r;
  }
  std::string root = io.files.Resolve(cfg.untoss_dir);
  if (!root.empty() && root.back() != '/') root.push_back('/');
  const size_t chunk = ReadBufferSize(cfg);

  Message m(BufferKind::kExport);
  ReadOptions opt;
  opt.purging = true;  // nothing is marked scanned
  opt.raw_control = true;
  const uint32_t unread = ForEachStoredMessage(base, SlotId::kMain, opt, m, [&](Message& loaded) {
    const std::string dir = DayDirectory(root, loaded.hdr.written);
    io.files.MakeDirPath(dir);
    File out = CreateFree(io.files, dir, FileStem(loaded.from));
    if (!out.is_open()) {
      io.Log(1, Format("??? UnToss: no free file name for %s in %s", FileStem(loaded.from).c_str(),
                       dir.c_str()));
      ++r.left;
      return;
    }
    out.Write("To: " + loaded.to + "\r" + "From: " + loaded.from + "\r" +
              "Subj: " + loaded.subject + "\r\r");
    WriteBody(io.files, loaded, chunk, out);
    out.Close();
    ++r.written;
  });
  r.left += unread;

  if (cfg.untoss_kill) {
    if (r.left == 0) {
      EmptyBase(base);
      r.emptied = true;
    } else {
      io.LogShow(1, Format("??? UnToss: %u message(s) of area %s not written out, area kept",
                           r.left, slot.area.tag.c_str()));
    }
  }
  base.Close(SlotId::kMain, false);
  return r;
}

}  // namespace kv
