#include "maint/untoss.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ftn/message.h"
#include "msgbase/message_io.h"
#include "msgbase/message_text.h"
#include "run/bytes.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr size_t kStemLength = 8;
constexpr unsigned kMaxCounter = 999;
constexpr std::string_view kSeenByLine = "\rSEEN-BY: ";
// The journal of an UNTOSS with Kill, beside the area's files.
constexpr std::string_view kUntossJournalExt = "._qu";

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

// The journal of an UNTOSS with Kill: records {u8 type, u8 0, u16 name
// length, u32 unique id, name bytes}; type 1 names the file of a message
// before it is made, type 2 says that every file is written. A record cut
// short at the end is ignored.
class UntossJournal {
 public:
  static constexpr uint8_t kFile = 1;
  static constexpr uint8_t kAllWritten = 2;

  UntossJournal(Files& files, std::string path) : files_(files), path_(std::move(path)) {}

  // Takes up a journal an earlier run left: the file it named last may be
  // cut short and goes, unless that run wrote every file.
  void Load() {
    if (!files_.Exists(path_)) return;
    file_ = files_.OpenExisting(path_, Files::kReadWrite);
    if (!file_.is_open()) return;
    std::vector<uint8_t> bytes(file_.Length());
    bytes.resize(file_.PRead(0, bytes.data(), bytes.size()));
    std::string last;
    uint32_t last_uid = 0;
    size_t at = 0;
    while (at + kRecordSize <= bytes.size()) {
      const uint16_t n = DecodeU16(&bytes[at + 2]);
      if (at + kRecordSize + n > bytes.size()) break;
      if (bytes[at] == kFile) {
        if (!last.empty()) done_.insert(last_uid);
        last_uid = DecodeU32(&bytes[at + 4]);
        last.assign(reinterpret_cast<const char*>(&bytes[at + kRecordSize]), n);
      } else if (bytes[at] == kAllWritten) {
        all_written_ = true;
      }
      at += kRecordSize + n;
    }
    length_ = at;
    if (last.empty()) return;
    if (all_written_)
      done_.insert(last_uid);
    else
      files_.Remove(last);
  }

  bool all_written() const { return all_written_; }
  bool Done(uint32_t uid) const { return done_.count(uid) != 0; }

  void Note(uint8_t type, uint32_t uid, const std::string& name) {
    if (!file_.is_open()) file_ = files_.OpenOrCreate(path_, true);
    std::vector<uint8_t> b(kRecordSize + name.size());
    b[0] = type;
    EncodeU16(&b[2], static_cast<uint16_t>(name.size()));
    EncodeU32(&b[4], uid);
    std::copy(name.begin(), name.end(), b.begin() + kRecordSize);
    file_.PWrite(length_, b.data(), b.size());
    file_.Flush();
    length_ += b.size();
    if (type == kAllWritten) all_written_ = true;
  }

  void Remove() {
    if (file_.is_open()) file_.Close();
    files_.Remove(path_);
  }

 private:
  static constexpr size_t kRecordSize = 8;
  Files& files_;
  std::string path_;
  File file_;
  uint64_t length_ = 0;
  bool all_written_ = false;
  std::unordered_set<uint32_t> done_;
};

// Creates the first free file "<stem>.000", "<stem>.001", ... of `dir`;
// a closed handle when every name is taken. `before` is told the name
// before the file is made.
File CreateFree(Files& files, const std::string& dir, const std::string& stem,
                const std::function<void(const std::string&)>& before) {
  for (unsigned n = 0; n <= kMaxCounter; ++n) {
    const std::string path = dir + stem + Format(".%03u", n);
    if (files.Exists(path)) continue;
    if (before) before(path);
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

}  // namespace

UntossResult UntossArea(MessageBase& base) {
  const RunIo io = base.io();
  const Config& cfg = base.cfg();
  AreaSlot& slot = base.slot(SlotId::kMain);
  UntossResult r;
  if (!base.HasBase(SlotId::kMain) || base.Damaged(SlotId::kMain)) {
    base.Close(SlotId::kMain, false);
    return r;
  }
  std::string root = io.files.Resolve(cfg.untoss_dir);
  if (!root.empty() && root.back() != '/') root.push_back('/');
  const size_t chunk = ReadBufferSize(cfg);

  const bool kill = cfg.untoss_kill;
  UntossJournal journal(io.files, slot.area.path + std::string(kUntossJournalExt));
  if (kill) journal.Load();

  Message m(BufferKind::kExport);
  ReadOptions opt;
  opt.purging = true;  // nothing is marked scanned
  opt.raw_control = true;
  const uint32_t count = journal.all_written() ? 0 : base.Positions(SlotId::kMain);
  for (uint32_t pos = 0; pos < count; ++pos) {
    const uint32_t uid = kill ? base.IdAt(SlotId::kMain, pos) : 0;
    if (kill && journal.Done(uid)) continue;
    const ReadResult rr = ReadMessage(base, SlotId::kMain, pos, m, opt);
    if (rr.status == ReadStatus::kEmpty) continue;
    if (rr.status == ReadStatus::kDamaged || !rr.loaded) {
      ++r.left;
      continue;
    }
    const std::string dir = DayDirectory(root, m.hdr.written);
    io.files.MakeDirPath(dir);
    File out = CreateFree(io.files, dir, FileStem(m.from), [&](const std::string& name) {
      if (kill) journal.Note(UntossJournal::kFile, uid, name);
    });
    if (!out.is_open()) {
      io.Log(1, Format("??? UnToss: no free file name for %s in %s", FileStem(m.from).c_str(),
                       dir.c_str()));
      ++r.left;
      continue;
    }
    out.Write("To: " + m.to + "\r" + "From: " + m.from + "\r" + "Subj: " + m.subject + "\r\r");
    WriteBody(io.files, m, chunk, out);
    // Whole on disk before the next file is named in the journal, and
    // before the area is emptied.
    out.Flush();
    out.Close();
    ++r.written;
  }
  m.Release();

  if (kill) {
    if (r.left == 0) {
      if (!journal.all_written()) journal.Note(UntossJournal::kAllWritten, 0, "");
      base.EmptyArea(SlotId::kMain);
      journal.Remove();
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
