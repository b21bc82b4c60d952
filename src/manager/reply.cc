#include "manager/reply.h"

#include <algorithm>
#include <ctime>

#include "ftn/charset.h"
#include "ftn/message.h"
#include "msgbase/template_engine.h"
#include "run/text.h"

namespace kv {
namespace {

// What a split part leaves free for the lines that follow the text.
constexpr uint32_t kPartReserve = 100;
constexpr size_t kMaxChunk = 4096;
// The read buffer (Buffers), within the limits the configuration clamps
// it to.
constexpr size_t kMinBuffer = 2048;
constexpr size_t kMaxBuffer = 64000;

constexpr char kReplyTextFile[] = "tempserv.$$$";
constexpr char kTemplateWorkFile[] = "kelvtmpl.$$$";

}  // namespace

// The mask keeps five hex digits, so the part before the dot stays at eight characters: 26 gives
// kvs0001a.$$$. After 0x100000 names the sequence starts again.
std::string StagedName(uint32_t n) { return Format("kvs%05x.$$$", n & 0xFFFFFu); }

std::vector<ReplyPart> SplitReply(std::string_view text, uint32_t size, size_t chunk,
                                  SplitStyle style, std::string_view subject,
                                  std::string_view manager_subj) {
  if (size == 0 || text.size() <= size) return {ReplyPart{std::string(subject), std::string(text)}};
  const uint64_t step = size - kPartReserve;
  unsigned parts = 1;
  // The number of parts is fixed before any cutting because the headings quote it. With size 10000
  // the step is 9900, and a text of 25000 bytes leaves 15100, then 5200, which makes three parts.
  for (uint64_t left = text.size(); left > step; left -= step) ++parts;
  // A chunk of 0 would give empty pieces while pos still moved on by one, and text would be lost.
  chunk = std::max<size_t>(chunk, 1);

  const bool forwarding = style == SplitStyle::kForwarding;
  std::vector<ReplyPart> out;
  size_t pos = 0;
  for (unsigned i = 1; i <= parts; ++i) {
    ReplyPart part;
    part.subject =
        style == SplitStyle::kNumbered
            ? CutTo(std::string(subject) + Format(", part %u from %u", i, parts), kSubjectLimit)
            : std::string(subject);
    if (!forwarding)
      part.text = Format("Splitted by Velmora Tosser, part %u from %u\r\r", i, parts);
    uint64_t running = forwarding ? manager_subj.size() : part.subject.size();
    if (i < parts) {
      while (running < step && pos < text.size()) {
        // With a size above the reserve, want is at least 1 and no piece takes running past size.
        // At running 9800 of 10000 at most 200 bytes are looked at, and the piece is cut back to
        // the last line end among them.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, size - running));
        const std::string_view piece = text.substr(pos, want);
        const size_t end = piece.find_last_of("\r\n");
        // A piece without a line end gives up one byte only.
        const size_t keep = end == std::string_view::npos ? 1 : end + 1;
        part.text.append(piece.substr(0, keep));
        pos += keep;
        running += keep;
      }
      if (forwarding) part.text += "\rContinued in next message\r";
    } else {
      // The last part takes what is left, whatever its length, so an estimate of the parts that
      // came out too low loses no text.
      part.text.append(text.substr(pos));
      pos = text.size();
      if (forwarding) part.text += "\rEnd of splitted text\r";
    }
    out.push_back(std::move(part));
  }
  return out;
}

ReplyWriter::ReplyWriter(RunIo io, const Config& cfg, NetmailWriter& netmail, std::string work_dir,
                         std::string program_dir)
    : io_(io),
      cfg_(cfg),
      netmail_(netmail),
      work_dir_(std::move(work_dir)),
      program_dir_(std::move(program_dir)) {}

void ReplyWriter::Reply(const ReplyHeader& header, std::string text, std::string_view kind,
                        const std::string& template_path) {
  // Tested before the merge, so a silenced reply touches no work file. Request does not look at
  // this switch.
  if (replies_off_) return;
  if (!template_path.empty()) text = Merge(header, text, template_path);
  Write(header, text, kind, SplitStyle::kNumbered);
}

void ReplyWriter::Request(const ReplyHeader& header, const std::string& text, std::string_view kind,
                          SplitStyle style) {
  Write(header, text, kind, style);
}

std::string ReplyWriter::Merge(const ReplyHeader& header, const std::string& text,
                               const std::string& template_path) {
  Files& files = io_.files;
  File templ = files.TryOpenRead(template_path);
  if (!templ.is_open()) {
    io_.LogShow(1, Format("??? Can't open template %s, the reply goes out without it",
                          template_path.c_str()));
    return text;
  }
  const std::string text_path = work_dir_ + kReplyTextFile;
  const std::string merged_path = program_dir_ + kTemplateWorkFile;
  std::string merged;
  {
    File text_file = files.OpenOrCreate(text_path, /*truncate=*/true);
    text_file.Write(text);
    TemplateEngine engine(files, cfg_.translate_rus_hp, files.Now());
    TemplateFields fields;
    fields.to = header.to;
    fields.from = header.from;
    fields.subject = header.subject;
    fields.dest = header.dest;
    fields.orig = header.orig;
    File out = engine.Merge(&text_file, templ, fields, merged_path);
    merged = ReadRest(out);
  }
  files.Remove(merged_path);
  files.Remove(text_path);
  return merged;
}

void ReplyWriter::Write(const ReplyHeader& header, const std::string& text, std::string_view kind,
                        SplitStyle style) {
  const size_t buffer = std::clamp<size_t>(cfg_.buffers, kMinBuffer, kMaxBuffer);
  // ManagerSize 0 makes the chunk 0 as well, but SplitReply then returns the whole text before it
  // looks at the chunk.
  const size_t chunk = std::min<size_t>({cfg_.manager_size, kMaxChunk, buffer});
  const std::vector<ReplyPart> parts =
      SplitReply(text, cfg_.manager_size, chunk, style, header.subject, cfg_.manager_subj);
  const std::string label(kind);
  for (size_t i = 0; i < parts.size(); ++i) {
    WriteOne(header, parts[i].subject, parts[i].text);
    const std::string line =
        parts.size() == 1
            ? Format("Created reply (%s)", label.c_str())
            : Format("Created splitted reply (%s), part %u from %u", label.c_str(),
                     static_cast<unsigned>(i + 1), static_cast<unsigned>(parts.size()));
    io_.Log(6, line);
    io_.Show(line + "\r\n");
  }
}

void ReplyWriter::WriteOne(const ReplyHeader& header, const std::string& subject,
                           const std::string& text) {
  Message m(BufferKind::kNetmail);
  m.hdr.type = 2;
  m.hdr.set_orig(header.orig);
  m.hdr.set_dest(header.dest);
  m.hdr.attribute = header.attribute;
  m.flags = header.attribute;
  m.from = CutTo(header.from, kNameLimit);
  m.to = CutTo(header.to, kNameLimit);
  m.subject = CutTo(subject, kSubjectLimit);
  m.text = text;
  m.text_length = text.size();
  m.body_length = text.size();
  std::string charset = CharsetKludge(cfg_.charset, {text, m.from, m.to, m.subject, tear_line_});
  if (!charset.empty()) m.kludges.push_back(Kludge{std::move(charset), false});
  NetmailInputs in;
  in.closing_line = tear_line_;
  in.flags_dir = cfg_.manager_reply_direct;
  // The counter moves on per message, so the parts of one split reply get different work names.
  if (stage_ != nullptr) in.aside = StagedName(stage_->next++);
  const std::string path = netmail_.Write(m, NetmailMode::kWorkFile, in);
  if (stage_ != nullptr) stage_->files.emplace_back(path, DirName(path));
  ++written_;
}

}  // namespace kv
