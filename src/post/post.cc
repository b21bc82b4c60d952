#include "post/post.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "build_info.h"
#include "config/line_reader.h"
#include "ftn/charset.h"
#include "ftn/message.h"
#include "msgbase/autocreate.h"
#include "msgbase/message_io.h"
#include "msgbase/template_engine.h"
#include "post/post_journal.h"
#include "run/crc32.h"
#include "run/dates.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr std::string_view kReportFile = "crtreprt.$$$";
constexpr std::string_view kTemplateWork = "kelvtmpl.$$$";
constexpr size_t kLineTextWidth = 80;  // tear line and origin texts
constexpr uint16_t kPostedAttribute = kAttrLocal;

enum class Keyword { kWhen, kArea, kFrom, kTo, kSubj, kFlags, kTearLine, kOrigin, kText, kNone };

// Matched in this order; the first word of a line must begin with one.
constexpr std::array<std::pair<std::string_view, Keyword>, 9> kKeywords = {{
    {"When", Keyword::kWhen},
    {"Area", Keyword::kArea},
    {"From", Keyword::kFrom},
    {"To", Keyword::kTo},
    {"Subj", Keyword::kSubj},
    {"Flags", Keyword::kFlags},
    {"TearLine", Keyword::kTearLine},
    {"Origin", Keyword::kOrigin},
    {"Text", Keyword::kText},
}};

Keyword KeywordOf(std::string_view word) {
  for (const auto& [text, k] : kKeywords)
    if (StartsWith(word, text)) return k;
  return Keyword::kNone;
}

// The "Flags" words: an attribute bit, or a word for the FLAGS kludge. A
// word given matches the first entry that begins with it.
struct FlagEntry {
  std::string_view name;
  uint16_t attribute;
  std::string_view kludge_word;
};
constexpr FlagEntry kFlagTable[] = {
    {"Pvt", kAttrPrivate, {}},
    {"Cra", kAttrCrash, {}},
    {"Att", kAttrFileAttached, {}},
    {"K/S", kAttrKillSent, {}},
    {"Hld", kAttrHold, {}},
    {"Dir", 0, "DIR"},
    {"Frq", kAttrFileRequest, {}},
    {"Rrq", kAttrReturnReceiptRequest, {}},
    {"Arq", kAttrAuditRequest, {}},
    {"Urq", kAttrFileUpdateRequest, {}},
    {"IMM", 0, "IMM"},
    {"KFS", 0, "KFS"},
    {"TFS", 0, "TFS"},
};

// Gives a message written under a work name the first free number of its
// directory; a number another program took meanwhile is passed over.
void NumberMessage(Files& files, const std::string& staged, const std::string& dir) {
  for (uint64_t n = NextMsgNumber(files, dir);; ++n) {
    const std::string path = dir + std::to_string(n) + ".msg";
    if (files.io().RenameNoReplace(staged.c_str(), path.c_str()) == 0) return;
    if (errno != EEXIST) RaiseFatal(FatalCode::kRenameMove, staged, errno);
  }
}

constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool IsNumber(std::string_view w) {
  return !w.empty() && std::isdigit(static_cast<unsigned char>(w[0]));
}

// Whether a "When" line's schedule holds today.
bool ScheduleMatches(LineReader& lr, const std::tm& today, PostMode mode) {
  const std::string kind(lr.NextWord());
  if (StartsWithNoCase(kind, "Daily")) return true;
  if (mode == PostMode::kDaily) return false;
  const bool weekly = StartsWithNoCase(kind, "Weekly");
  const bool monthly = StartsWithNoCase(kind, "Monthly");
  if (!weekly && !monthly) return false;
  for (std::string_view w = lr.NextWord(); !w.empty(); w = lr.NextWord()) {
    if (monthly) {
      if (IsNumber(w) && std::atoi(std::string(w).c_str()) == today.tm_mday) return true;
      continue;
    }
    if (IsNumber(w)) {
      if (std::atoi(std::string(w).c_str()) % 7 == today.tm_wday) return true;
    } else if (w.size() >= 3 && EqualsNoCase(w.substr(0, 3), kDayNames[today.tm_wday])) {
      return true;
    }
  }
  return false;
}

struct Recipient {
  std::string name;
  FtnAddress address;
};

// One posting block.
struct Block {
  bool active = false;
  bool area_open = false;  // the area is selected into the main slot
  bool netmail = false;
  std::string from;
  std::string to;  // echo areas
  std::string subject;
  FtnAddress origin;  // zone 0: none given
  std::vector<Recipient> recipients;
  std::optional<std::string> tear_line;
  std::optional<std::string> origin_text;
  uint16_t attribute = 0;
  std::vector<std::string> flag_words;
};

class Poster {
 public:
  Poster(PostInputs& in, bool report, std::string report_path, PostJournal& journal,
         std::string journal_path)
      : in_(in),
        report_(report),
        report_path_(std::move(report_path)),
        journal_(journal),
        journal_path_(std::move(journal_path)),
        now_(in.io.files.Now()) {
    localtime_r(&now_, &today_);
  }

  // Finishes the block that a stopped run left half posted, and removes
  // the netmail work files of a block it had not committed.
  void Recover() {
    if (journal_.pending) {
      const PostPending& p = *journal_.pending;
      bool posted = false;
      if (p.netmail) {
        for (const auto& [file, dir] : p.staged)
          if (in_.io.files.Exists(file)) NumberMessage(in_.io.files, file, dir);
        posted = true;
      } else {
        posted = FoundPosted(p);
      }
      if (posted) journal_.done.push_back(p.block);
      journal_.pending.reset();
      SaveJournal();
    }
    const std::string pattern =
        std::string(report_ ? kReportStagedPrefix : kPostStagedPrefix) + "?????.$$$";
    for (std::string dir :
         {in_.cfg.netmail_inbound_dir, in_.cfg.netmail_outbound_dir, in_.program_dir}) {
      if (dir.empty()) continue;
      if (dir.back() != '/') dir += '/';
      for (const DirEntry& e : FindAll(in_.io.files, dir + pattern)) in_.io.files.Remove(e.path);
    }
    // The template's work file of a block that a stopped run was posting.
    in_.io.files.Remove(work_path());
  }

  bool posted() const { return posted_; }

  void Line(LineReader& lr) {
    if (lr.line().empty() || lr.line()[0] == ';') return;
    const std::string word(lr.NextWord());
    if (word.empty()) return;
    const Keyword k = KeywordOf(word);
    // Blocks are told apart by their Text lines, active or not.
    const uint32_t text_line = k == Keyword::kText ? text_lines_++ : 0;
    switch (k) {
      case Keyword::kWhen:
        if (report_) return;
        EndBlock();
        block_ = Block{};
        block_.active = ScheduleMatches(lr, today_, in_.mode);
        return;
      case Keyword::kArea: Area(std::string(lr.NextWord())); return;
      case Keyword::kNone:
        in_.io.Print(Format("Incorrect keyword %s in %s (line %d)\r\n", word.c_str(),
                            lr.name().c_str(), lr.line_number()));
        return;
      default: break;
    }
    if (!block_.active || !block_.area_open) return;
    switch (k) {
      case Keyword::kFrom: {
        block_.from = CutTo(lr.NextWord(), kNameLimit);
        const FtnAddress a = AddressParser(in_.cfg.main_address()).Parse(lr.NextWord());
        if (!a.empty()) block_.origin = a;
        return;
      }
      case Keyword::kTo: {
        const std::string name = CutTo(lr.NextWord(), kNameLimit);
        if (!block_.netmail) {
          block_.to = name;
          return;
        }
        block_.recipients.push_back(
            {name, AddressParser(in_.cfg.main_address()).Parse(lr.NextWord())});
        return;
      }
      case Keyword::kSubj: block_.subject = CutTo(lr.NextWord(), kSubjectLimit); return;
      case Keyword::kFlags:
        if (block_.netmail) Flags(lr);
        return;
      case Keyword::kTearLine: block_.tear_line = CutTo(lr.NextWord(), kLineTextWidth); return;
      case Keyword::kOrigin: {
        // Quoted, one word; otherwise the rest of the line, blanks and all.
        std::string_view rest = lr.Rest();
        block_.origin_text =
            CutTo(!rest.empty() && rest[0] == '"' ? lr.NextWord() : rest, kLineTextWidth);
        return;
      }
      case Keyword::kText: {
        const std::string file(lr.NextWord());
        const bool kill = lr.NextWord() == "Kill";
        Text(file, kill, text_line);
        EndBlock();
        block_.active = false;
        return;
      }
      default: return;
    }
  }

  // Closes the area of the block (the end of the posting file, or a new
  // block).
  void EndBlock() {
    if (!block_.area_open) return;
    in_.base.Close(SlotId::kMain, true);
    in_.base.set_current_area_name({});
    block_.area_open = false;
  }

 private:
  void Area(const std::string& tag) {
    if (report_) {
      EndBlock();
      block_ = Block{};
      block_.active = true;
    } else {
      if (!block_.active) return;
      EndBlock();
      const bool active = block_.active;
      block_ = Block{};
      block_.active = active;
    }
    const AreaSelect sel = SelectAreaByName(in_.base, tag, CreateKind::kByNode,
                                            in_.cfg.main_address(), in_.cfg.auto_create);
    if (sel != AreaSelect::kOpen) {
      in_.base.set_current_area_name({});
      block_.active = false;
      return;
    }
    block_.area_open = true;
    block_.netmail = in_.base.slot(SlotId::kMain).area.type == kNetArea;
  }

  void Flags(LineReader& lr) {
    for (std::string_view w = lr.NextWord(); !w.empty(); w = lr.NextWord()) {
      for (const FlagEntry& f : kFlagTable) {
        if (!StartsWithNoCase(f.name, w)) continue;
        block_.attribute |= f.attribute;
        if (!f.kludge_word.empty()) block_.flag_words.emplace_back(f.kludge_word);
        break;
      }
    }
  }

  TemplateFields Fields(const std::string& to, const FtnAddress& dest,
                        const FtnAddress& origin) const {
    return TemplateFields{to,   block_.from, block_.subject, in_.base.slot(SlotId::kMain).area.tag,
                          dest, origin};
  }

  // The template engine; @date and @time show the moment it is made.
  TemplateEngine Engine() const {
    return TemplateEngine(in_.io.files, in_.cfg.translate_rus_hp, in_.io.files.Now());
  }

  // A value with template characters goes through the template engine.
  std::string Expand(const std::string& value, const TemplateFields& f, size_t width) {
    return value.find('@') == std::string::npos ? value : Engine().Expand(value, f, width);
  }

  // The tear line, and the origin line for an echo area or when the block
  // gave one.
  std::string Trailer(const TemplateFields& f, const FtnAddress& o) {
    std::string t = block_.tear_line
                        ? Format("\r--- %s\r", Expand(*block_.tear_line, f, kLineTextWidth).c_str())
                        : Format("\r--- Kelvane %s\r", kVersion);
    if (!block_.netmail || block_.origin_text) {
      const std::string text =
          Expand(block_.origin_text ? *block_.origin_text : in_.cfg.origin, f, kLineTextWidth);
      t += o.point == 0 ? Format(" * Origin: %s (%u:%u/%u)\r", text.c_str(), o.zone, o.net, o.node)
                        : Format(" * Origin: %s (%u:%u/%u.%u)\r", text.c_str(), o.zone, o.net,
                                 o.node, o.point);
    }
    return t;
  }

  struct Merged {
    uint64_t length = 0;
    bool eight_bit = false;  // a byte above 127 in the text
  };

  // The text file merged with the fields into the template work file.
  Merged Merge(File& text, const TemplateFields& f) {
    File report;
    if (report_) report = in_.io.files.TryOpenRead(report_path_);
    File merged = Engine().Merge(report.is_open() ? &report : nullptr, text, f, work_path());
    Merged m;
    m.length = merged.Length();
    if (!in_.cfg.charset.empty()) {
      char buf[4096];
      for (size_t n; !m.eight_bit && (n = merged.Read(buf, sizeof buf)) > 0;)
        m.eight_bit = HasEightBitByte(std::string_view(buf, n));
    }
    merged.Close();
    return m;
  }

  // The CHRS line of a message whose body is `merged`, when its text
  // needs one.
  void AddCharset(Message& m, const Merged& merged, const std::string& trailer) const {
    std::string line =
        CharsetKludge(in_.cfg.charset, {m.from, m.to, m.subject, trailer}, merged.eight_bit);
    if (!line.empty()) m.kludges.push_back(Kludge{std::move(line), false});
  }

  std::string work_path() const { return in_.program_dir + std::string(kTemplateWork); }

  MessageHeader Header(const FtnAddress& origin, const FtnAddress& dest) const {
    MessageHeader h;
    h.attribute = static_cast<uint16_t>(kPostedAttribute | block_.attribute);
    h.date = FtsDateOf(now_);
    h.written = StampOf(now_);
    h.arrived = h.written;
    h.set_orig(origin);
    // A destination part that was not given is the origin's.
    h.set_dest({dest.zone != 0 ? dest.zone : origin.zone, dest.net != 0 ? dest.net : origin.net,
                dest.node != 0 ? dest.node : origin.node, dest.point});
    return h;
  }

  bool PostEcho(File& text, const FtnAddress& origin, uint32_t block) {
    Message m(BufferKind::kExport);
    m.hdr = Header(origin, {});
    const TemplateFields f = Fields(block_.to, m.hdr.dest(), origin);
    m.from = block_.from;
    m.to = block_.to;
    m.subject = CutTo(Expand(block_.subject, f, kSubjectLimit), kSubjectLimit);
    m.kludges.push_back(
        Kludge{Format("\x01MSGID: %u:%u/%u.%u %s", origin.zone, origin.net, origin.node,
                      origin.point, MsgidSerialText(NextMsgidSerial(in_.msgid, now_)).c_str()),
               false});
    in_.io.Log(6, Format("Message's Subj is \"%s\"", m.subject.c_str()));
    WriteOptions opt;
    opt.posting = true;
    opt.origin = origin;
    opt.trailer = Trailer(f, origin);
    const Merged body =
        Merge(text, TemplateFields{m.to, m.from, m.subject, f.area, f.dest, f.orig});
    m.text_length = body.length;
    AddCharset(m, body, opt.trailer);
    m.spilled = true;
    m.spill_path = work_path();
    m.spill_offset = 0;
    // What tells the next run whether this write took effect.
    AreaSlot& slot = in_.base.slot(SlotId::kMain);
    PostPending p;
    p.block = block;
    p.area = slot.area.tag;
    p.next_unique_id = in_.base.NextId(SlotId::kMain);
    p.from = CutTo(m.from, kNameLimit);
    p.subject = m.subject;
    p.date_written = m.hdr.written;
    journal_.pending = p;
    SaveJournal();
    const bool stored = WriteMessage(in_.base, SlotId::kMain, m, opt) == WriteResult::kStored;
    journal_.pending.reset();
    if (stored) journal_.done.push_back(block);
    SaveJournal();
    if (!stored) return false;
    in_.echo_list.Add(in_.base.slot(SlotId::kMain).area.tag);
    return true;
  }

  // Whether the message of a half-posted echo block is in its area: among
  // the messages written since, one with its From, Subject and date.
  bool FoundPosted(const PostPending& p) {
    if (SelectAreaByName(in_.base, p.area, CreateKind::kByNode, in_.cfg.main_address(), false, {},
                         true) != AreaSelect::kOpen)
      return false;
    bool found = false;
    for (uint32_t pos = in_.base.Positions(SlotId::kMain); pos-- > 0 && !found;) {
      StoredHeader h;
      if (ReadMessageHeaders(in_.base, pos, &h) != HeaderStatus::kLoaded) continue;
      if (h.id < p.next_unique_id) break;
      found = h.from == p.from && h.subject == p.subject && h.date_written == p.date_written;
    }
    in_.base.Close(SlotId::kMain, true);
    in_.base.set_current_area_name({});
    return found;
  }

  void SaveJournal() {
    const std::vector<uint8_t> bytes = journal_.Encode();
    in_.io.files.ReplaceFile(
        journal_path_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
        journal_path_.substr(0, journal_path_.size() - 1) + "_");
  }

  bool PostNetmail(File& text, const FtnAddress& origin, uint32_t block) {
    bool any = false;
    // Each message is written whole under a work name first; once all are
    // listed in the journal they take their numbers.
    std::vector<std::pair<std::string, std::string>> staged;
    const char* prefix = report_ ? kReportStagedPrefix : kPostStagedPrefix;
    for (const Recipient& r : block_.recipients) {
      Message n(BufferKind::kNetmail);
      n.hdr = Header(origin, r.address);
      n.flags = n.hdr.attribute;
      const TemplateFields f = Fields(r.name, n.hdr.dest(), origin);
      n.from = block_.from;
      n.to = r.name;
      n.subject = CutTo(Expand(block_.subject, f, kSubjectLimit), kSubjectLimit);
      if (!block_.flag_words.empty()) {
        std::string line =
            "\x01"
            "FLAGS";
        for (const std::string& w : block_.flag_words) line += " " + w;
        n.kludges.push_back(Kludge{line, false});
      }
      in_.io.Log(6, Format("Message's Subj is \"%s\"", n.subject.c_str()));
      NetmailInputs ni;
      ni.closing_line = Trailer(f, origin);
      ni.work_file = work_path();
      // The body is made afresh for each recipient (its @-variables).
      const Merged body =
          Merge(text, TemplateFields{n.to, n.from, n.subject, f.area, f.dest, f.orig});
      AddCharset(n, body, ni.closing_line);
      ni.aside = Format("%s%05x.$$$", prefix, static_cast<unsigned>(staged.size() & 0xFFFFF));
      const std::string path = in_.netmail.Write(n, NetmailMode::kWorkFile, ni);
      staged.emplace_back(path, DirName(path));
      any = true;
    }
    if (!any) return false;
    PostPending p;
    p.block = block;
    p.netmail = true;
    p.staged = staged;
    journal_.pending = p;
    SaveJournal();
    for (const auto& [file, dir] : staged) NumberMessage(in_.io.files, file, dir);
    journal_.pending.reset();
    journal_.done.push_back(block);
    SaveJournal();
    return true;
  }

  void Text(const std::string& name, bool kill, uint32_t block) {
    Files& files = in_.io.files;
    const std::string path = in_.cfg.path_map.Map(name);
    if (journal_.Done(block)) {
      // A run that stopped before it dated the posting file posted it.
      in_.io.Log(4, Format("Post message to area %s: posted already",
                           in_.base.slot(SlotId::kMain).area.tag.c_str()));
      posted_ = true;
      if (kill) files.Remove(path);
      return;
    }
    File text = files.TryOpenRead(path);
    if (!text.is_open()) {
      in_.io.Log(6, Format("POST failed: file %s not found", path.c_str()));
      return;
    }
    const AreaRecord& area = in_.base.slot(SlotId::kMain).area;
    in_.io.Log(4, Format("Post message to area %s", area.tag.c_str()));
    const FtnAddress origin = block_.origin.empty() ? area.address.address : block_.origin;
    const bool stored =
        block_.netmail ? PostNetmail(text, origin, block) : PostEcho(text, origin, block);
    files.Remove(work_path());
    text.Close();
    posted_ = posted_ || stored;
    if (kill && stored) files.Remove(path);
  }

  PostInputs& in_;
  bool report_;
  std::string report_path_;
  PostJournal& journal_;
  std::string journal_path_;
  uint32_t text_lines_ = 0;
  time_t now_;
  std::tm today_{};
  Block block_;
  bool posted_ = false;
};

std::string JournalPath(const PostInputs& in, bool report) {
  return in.work_dir + (report ? kReportJournal : kPostJournal);
}

std::string ReportIdentity(Files& files, const std::string& report_path) {
  File f = files.TryOpenRead(report_path);
  if (!f.is_open()) return {};
  uint32_t crc = 0xFFFFFFFFu;
  uint64_t size = 0;
  uint8_t buf[4096];
  for (size_t n; (n = f.Read(buf, sizeof buf)) > 0; size += n)
    crc = Crc32Update(crc, std::span<const uint8_t>(buf, n));
  return Format("%llu %08x", static_cast<unsigned long long>(size), crc);
}

PostJournal LoadJournal(Files& files, const std::string& path) {
  File f = files.TryOpenRead(path);
  if (!f.is_open()) return {};
  std::vector<uint8_t> bytes;
  uint8_t buf[4096];
  for (size_t n; (n = f.Read(buf, sizeof buf)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  std::optional<PostJournal> j = PostJournal::Decode(bytes);
  // A damaged journal is replaced at the first block: its run's work
  // cannot be told from it.
  return j ? *j : PostJournal{};
}

PostResult Post(PostInputs& in, bool report, const std::string& file_name,
                const std::string& report_path) {
  if (file_name.empty()) return PostResult::kNotConfigured;
  Files& files = in.io.files;
  const std::string path = in.cfg.path_map.Map(file_name);
  File f = files.OpenExisting(path, Files::kMustExist);
  const time_t now = files.Now();
  if (!report && in.mode == PostMode::kNormal) {
    // A posting file is processed at most once a day.
    uint16_t date = 0, time_word = 0;
    if (f.Time(&date, &time_word) && date == DosDateWord(now)) return PostResult::kNothingPosted;
  }
  if (!report && (in.commands & (kCmdOut | kCmdLink)) && !in.echo_list.is_open()) {
    // The areas posted to are scanned or linked in the same run.
    in.echo_list.OpenTemporary(files, in.work_dir, true);
  }

  const std::string journal_path = JournalPath(in, report);
  PostJournal journal = LoadJournal(files, journal_path);
  const uint16_t day = DosDateWord(now);
  // A report is told from a later one by its size and contents.
  const std::string key = report ? path + "\n" + ReportIdentity(files, report_path) : path;
  if (journal.report != report || journal.posting_file != key || journal.day != day) {
    // Another file's or another day's: what it held was finished then.
    journal = PostJournal{};
    journal.report = report;
    journal.posting_file = key;
    journal.day = day;
  }
  Poster poster(in, report, report_path, journal, journal_path);
  poster.Recover();
  LineReader lr(f, kMainChunk, path);
  while (lr.NextLine()) poster.Line(lr);
  poster.EndBlock();
  f.Close();

  if (!report) {
    // Writing the first two bytes back in place dates the file today.
    File stamp = files.OpenExisting(path, Files::kReadWrite);
    if (stamp.is_open()) {
      char head[2];
      const size_t got = stamp.ReadAt(0, head, sizeof head);
      if (got != 0) stamp.WriteAt(0, head, got);
      stamp.Close();
    }
  }
  return poster.posted() ? PostResult::kPosted : PostResult::kNothingPosted;
}

}  // namespace

PostResult RunPost(PostInputs& in) {
  const PostResult r = Post(in, false, in.cfg.posting_file, {});
  // The posting file is dated: the journal has done its work.
  if (r != PostResult::kNotConfigured) in.io.files.Remove(JournalPath(in, false));
  return r;
}

std::optional<PostResult> PostReport(PostInputs& in) {
  const std::string report = in.program_dir + std::string(kReportFile);
  if (!in.io.files.Exists(report)) {
    // Posted and removed by a run that stopped just after: nothing waits.
    in.io.files.Remove(JournalPath(in, true));
    return std::nullopt;
  }
  const PostResult r = Post(in, true, in.cfg.create_list, report);
  if (r == PostResult::kPosted) {
    in.io.files.Remove(report);
    in.io.files.Remove(JournalPath(in, true));
  }
  return r;
}

}  // namespace kv
