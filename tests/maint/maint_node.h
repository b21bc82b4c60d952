#pragma once

// A node directory for the maintenance and posting tests: a configuration
// written by the test and loaded with the real loader, runs built from it
// with the command set of the command under test (as the driver builds
// them), its areas kept in Squish or in JAM, messages stored through the
// message base with chosen dates, and readers that take the stored areas
// and *.msg files apart again.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"
#include "config/loader.h"
#include "ftn/message.h"
#include "msgbase/autocreate.h"
#include "msgbase/message_base.h"
#include "msgbase/message_io.h"
#include "msgbase/netmail_writer.h"
#include "run/address.h"
#include "run/bytes.h"
#include "run/dates.h"
#include "run/msgid.h"
#include "run/run.h"
#include "run/sysio.h"
#include "run_parts.h"
#include "support/fault_io.h"
#include "support/jam_reader.h"
#include "support/node_config.h"
#include "support/squish_reader.h"
#include "support/temp_dir.h"

namespace kv::test {

inline constexpr FtnAddress kNodeAddress{2, 5020, 100, 0};
inline constexpr FtnAddress kSender{2, 5020, 1, 0};

// What a test stores into an area.
struct Msg {
  std::string from = "Joe Doe";
  std::string to = "All";
  std::string subject = "Hello";
  std::vector<std::string> kludges;  // list form: each begins with 01
  std::string text = "Hello all\r";
  // Arrival and writing date; 0 arrival stays 0 on disk.
  uint32_t arrived = 0;
  uint32_t written = 0;
  std::string date = "05 Mar 03  10:20:30";
  bool scanned = false;  // stored with the scanned flag
  FtnAddress origin = kSender;
};

// The DOS stamp of a moment `days` days and `seconds` seconds before `now`.
inline uint32_t StampBefore(time_t now, int days, int seconds = 0) {
  return StampOf(now - static_cast<time_t>(days) * 86400 - seconds);
}

// One run over the node directory with a command set; every area but the
// netmail area is kept in `format`.
struct NodeRun {
  NodeRun(const std::string& dir, uint16_t commands, SysIo& io,
          AreaFormat format = AreaFormat::kSquish)
      : clock(&io), run(clock) {
    run.program_dir = dir;
    run.program_name = dir + "kelvane";
    run.files.set_program_dir(dir);
    run.cl.quiet = true;
    run.commands = commands;
    LoadConfiguration(ConfigRunOf(run), cfg, store);
    if (format != AreaFormat::kSquish) KeepAreasIn(store, format);
    run.log.Configure(run.files.Resolve(cfg.log_file), cfg.log_level, false, false);
    run.log.Open();
    const std::string temp = run.work_dir + "temppkt.$$$";
    run.temp_files.push_back({run.files.OpenOrCreate(temp, true), temp});
    if (!cfg.badlog_file.empty()) run.badlog.Configure(cfg.badlog_file, cfg.badlog_template);
    netmail.emplace(run.io(), cfg, store, msgid, run.program_dir);
    base.emplace(run.io(), run.badlog, cfg, store, BaseSettingsOf(run));
  }
  ~NodeRun() {
    base.reset();
    run.echo_list.Close();
    run.temp_files.clear();
  }

  // Stores `m` into the area `tag` (selected into the main slot).
  void Store(const std::string& tag, const Msg& m) {
    ASSERT_EQ(SelectAreaByName(*base, tag, CreateKind::kByNode, kSender, false), AreaSelect::kOpen)
        << tag;
    Message b(BufferKind::kInbound);
    b.hdr.date = m.date;
    b.hdr.written = m.written != 0 ? m.written : m.arrived;
    b.hdr.arrived = m.arrived;
    b.hdr.set_orig(m.origin);
    b.hdr.set_dest(kNodeAddress);
    b.from = m.from;
    b.to = m.to;
    b.subject = m.subject;
    for (const std::string& k : m.kludges) b.kludges.push_back(Kludge{k, false});
    b.text = m.text;
    b.text_length = m.text.size();
    WriteOptions opt;
    opt.origin = m.origin;
    opt.forwarded = m.scanned;
    ASSERT_EQ(WriteMessage(*base, SlotId::kMain, b, opt), WriteResult::kStored) << tag;
  }
  // Closes the main slot as the end of a command does.
  void CloseMain() {
    base->Close(SlotId::kMain, true);
    base->set_current_area_name({});
  }
  size_t Pos(const std::string& tag) {
    long pos = store.index().Find(tag);
    EXPECT_GE(pos, 0) << tag;
    return static_cast<size_t>(pos < 0 ? 0 : pos);
  }

  // The run's system calls; a test stops the clock here (SetNow).
  ClockIo clock;
  kv::Run run;
  Config cfg;
  AreaStore store;
  MsgidCounter msgid;
  std::optional<NetmailWriter> netmail;
  // Last, so that it goes first: its end closes the areas.
  std::optional<MessageBase> base;
};

// The messages of a JAM base read back in the form a Squish base gives
// them, deleted ones left out: the names, addresses and attributes (with
// the scanned word), the dates as DOS stamps and the date string made from
// DateWritten, the number as unique id, the links in their neutral form
// (ReplyTo; Reply1st and the replies after it along ReplyNext, as the
// replies fields and the unique-id field), the control block and the text
// with its SEEN-BY and PATH lines.
inline std::vector<StoredMessage> ReadJamAsSquish(const std::string& path) {
  const std::vector<JamStored> all = ReadJam(path);
  auto find = [&](uint32_t number) -> const JamStored* {
    for (const JamStored& j : all)
      if (j.number == number) return &j;
    return nullptr;
  };
  std::vector<StoredMessage> out;
  for (const JamStored& j : all) {
    if (j.deleted()) continue;
    StoredMessage m;
    SquishMessageHeader& h = m.header;
    h.attributes = FtsAttributesOfJam(j.header.attribute) |
                   ((j.header.attribute2 & 1u) ? SquishMessageHeader::kScannedFlag : 0);
    h.from = j.Field(JamSubfieldId::kSenderName);
    h.to = j.Field(JamSubfieldId::kReceiverName);
    h.subject = j.Field(JamSubfieldId::kSubject);
    h.origin = AddressParser().Parse(j.Field(JamSubfieldId::kOAddress));
    h.destination = AddressParser().Parse(j.Field(JamSubfieldId::kDAddress));
    h.date_written = StampFromJamDate(j.header.date_written);
    h.date_arrived = StampFromJamDate(j.header.date_processed);
    if (j.header.date_written != 0)
      h.fts_date = FormatFtsDate(ParsedFromJamDate(j.header.date_written));
    h.reply_to = j.header.reply_to;
    std::vector<uint32_t> replies;
    for (uint32_t r = j.header.reply_1st; r != 0 && replies.size() < 10;) {
      replies.push_back(r);
      const JamStored* next = find(r);
      r = next == nullptr ? 0 : next->header.reply_next;
    }
    replies.resize(10, 0);
    std::copy(replies.begin(), replies.begin() + 9, h.replies.begin());
    h.unique_id = replies[9];
    m.control = j.Control();
    m.text = j.FullText();
    m.unique_id = j.number;
    out.push_back(std::move(m));
  }
  return out;
}

class MaintNode {
 public:
  explicit MaintNode(AreaFormat f = AreaFormat::kSquish) : format(f) {
    for (const char* d : {"msg", "work", "net", "in", "out"}) ::mkdir((dir / d).c_str(), 0777);
  }

  // Areas: BAD, DUPES, NETMAIL, and the echo areas A (linked to 2:5020/1)
  // and B; `extra` lines follow (more areas, keywords).
  void Configure(const std::string& extra = "") {
    const std::string& d = dir.path();
    WriteFile(dir / "kelvane.cfg",
              "Address 2:5020/100\r\n"
              "Outbound " +
                  d +
                  "out\r\n"
                  "WorkDir " +
                  d +
                  "work\r\n"
                  "Inbound " +
                  d +
                  "in\r\n"
                  "Origin Velmora test node\r\n" +
                  CommonNodeLines(d) + "EchoArea A " + d +
                  "msg/a 2:5020/1\r\n"
                  "EchoArea B " +
                  d +
                  "msg/b 2:5020/1\r\n"
                  "Link 2:5020/1\r\n" +
                  extra);
    WriteFile(dir / "compress.cfg", "");
  }

  std::unique_ptr<NodeRun> Run(uint16_t commands, SysIo& io = RealSysIo()) const {
    return std::make_unique<NodeRun>(dir.path(), commands, io, format);
  }

  // Stores the messages into the area `tag`, in a run of their own.
  void Store(const std::string& tag, const std::vector<Msg>& msgs) const {
    auto r = Run(kCmdIn);
    for (const Msg& m : msgs) r->Store(tag, m);
    r->CloseMain();
  }

  // The messages of an area in index order, whatever its format.
  std::vector<StoredMessage> Area(const std::string& name) const {
    const std::string path = dir / ("msg/" + name);
    if (FileExists(path + ".jhr")) return ReadJamAsSquish(path);
    return ReadSquish(path);
  }
  std::vector<std::string> Subjects(const std::string& name) const {
    std::vector<std::string> s;
    for (const StoredMessage& m : Area(name)) s.push_back(m.header.subject);
    return s;
  }
  SquishBaseHeader Header(const std::string& name) const {
    SquishBaseHeader h;
    h.DecodeFrom(ReadBytes(dir / ("msg/" + name + ".sqd")));
    return h;
  }
  JamBaseHeader JamHeader(const std::string& name) const {
    JamBaseHeader h;
    h.DecodeFrom(ReadBytes(dir / ("msg/" + name + ".jhr")));
    return h;
  }
  bool Exists(const std::string& name) const { return FileExists(dir / name); }

  // Whether files of a rewrite of the area `name` stand beside it.
  bool LeftAside(const std::string& name) const {
    for (const char* ext : {"._qd", "._qi", "._jh", "._jt", "._jx", "._jm"})
      if (Exists("msg/" + name + ext)) return true;
    return false;
  }
  // The file under "msg/" that makes the area `name` in the node's format.
  std::string BaseFile(const std::string& name) const { return "msg/" + BaseFileOf(format, name); }
  // The bytes of the area's files (data and index), one after another.
  std::vector<uint8_t> BaseBytes(const std::string& name) const {
    std::vector<uint8_t> all;
    for (const char* ext : format == AreaFormat::kJam
                               ? std::vector<const char*>{".jhr", ".jdt", ".jdx"}
                               : std::vector<const char*>{".sqd", ".sqi"}) {
      const std::string path = dir / ("msg/" + name + ext);
      if (!FileExists(path)) continue;
      const std::vector<uint8_t> b = ReadBytes(path);
      all.insert(all.end(), b.begin(), b.end());
    }
    return all;
  }
  // Turns the signature of the message at index position `pos` of the
  // area `name` into garbage; returns the bytes of its data file after.
  std::vector<uint8_t> Damage(const std::string& name, uint32_t pos) const {
    const bool jam = format == AreaFormat::kJam;
    const std::string base = dir / ("msg/" + name);
    const std::vector<uint8_t> index = ReadBytes(base + (jam ? ".jdx" : ".sqi"));
    const size_t record = jam ? 8 : 12;
    const size_t field = jam ? 4 : 0;  // where the offset lies in the record
    const uint32_t at = DecodeU32(&index.at(pos * record + field));
    std::vector<uint8_t> data = ReadBytes(base + (jam ? ".jhr" : ".sqd"));
    data.at(at) ^= 0xFF;
    WriteBytes(base + (jam ? ".jhr" : ".sqd"), data);
    return data;
  }
  std::string Log() const {
    std::string s = FileExists(dir / "kelvane.log") ? ReadFile(dir / "kelvane.log") : "";
    std::string out;
    for (char c : s)
      if (c != '\r') out += c;
    return out;
  }
  bool Logged(const std::string& line) const { return Log().find(line) != std::string::npos; }

  // Sets a file's modification time `days` days back.
  void AgeFile(const std::string& name, int days) const {
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= static_cast<time_t>(days) * 86400;
    tv[1] = tv[0];
    ::utimes((dir / name).c_str(), tv);
  }

  TempDir dir;
  AreaFormat format;
};

// The parameter of the tests that run on areas of every format, and its
// name in the test list.
inline std::string FormatParamName(const ::testing::TestParamInfo<AreaFormat>& info) {
  return FormatName(info.param);
}
inline const auto kEveryFormat = ::testing::Values(AreaFormat::kSquish, AreaFormat::kJam);

}  // namespace kv::test
