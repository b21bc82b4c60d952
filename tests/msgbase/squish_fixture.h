#pragma once

// A message base over a temporary directory for message-base tests, built
// from its own run, configuration, area store and settings, with helpers
// that build hand-made Squish files byte by byte and take written ones
// apart again.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"
#include "ftn/message.h"
#include "msgbase/message_base.h"
#include "msgbase/message_io.h"
#include "msgbase/squish_format.h"
#include "run/cmdline.h"
#include "run/run.h"
#include "run_parts.h"
#include "support/temp_dir.h"

namespace kv::test {

// Little-endian bytes, field by field, for files made by hand.
class Bytes {
 public:
  Bytes& U16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v));
    b_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Bytes& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Text in a field of `width` bytes, the rest zero; the text may fill
  // the whole field (no NUL).
  Bytes& Text(std::string_view s, size_t width) {
    for (size_t i = 0; i < width; ++i) b_.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    return *this;
  }
  Bytes& Raw(std::string_view s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& Zeros(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  size_t size() const { return b_.size(); }
  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

inline std::string WithoutCr(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// One message frame as found in a data file.
struct StoredFrame {
  uint32_t offset = 0;
  SquishFrameHeader frame;
  SquishMessageHeader header;
  std::string control;  // control length bytes
  std::string text;     // the rest of the message length, NUL included
};

inline SquishBaseHeader DecodeBase(const std::vector<uint8_t>& sqd) {
  SquishBaseHeader h;
  EXPECT_TRUE(h.DecodeFrom(sqd));
  return h;
}

inline StoredFrame DecodeFrame(const std::vector<uint8_t>& sqd, uint32_t offset) {
  StoredFrame f;
  f.offset = offset;
  std::span<const uint8_t> all(sqd);
  EXPECT_LE(offset + kSquishMessageHeadersSize, sqd.size());
  if (offset + kSquishMessageHeadersSize > sqd.size()) return f;
  EXPECT_TRUE(f.frame.DecodeFrom(all.subspan(offset)));
  if (f.frame.frame_type != SquishFrameHeader::kTypeMessage) return f;
  EXPECT_TRUE(f.header.DecodeFrom(all.subspan(offset + SquishFrameHeader::kEncodedSize)));
  size_t data = offset + kSquishMessageHeadersSize;
  size_t rest = f.frame.message_length - SquishMessageHeader::kEncodedSize;
  f.control.assign(reinterpret_cast<const char*>(sqd.data() + data), f.frame.control_length);
  f.text.assign(reinterpret_cast<const char*>(sqd.data() + data + f.frame.control_length),
                rest - f.frame.control_length);
  return f;
}

inline std::vector<SquishIndexRecord> DecodeIndex(const std::vector<uint8_t>& sqi) {
  std::vector<SquishIndexRecord> out;
  for (size_t i = 0; i + SquishIndexRecord::kEncodedSize <= sqi.size();
       i += SquishIndexRecord::kEncodedSize) {
    SquishIndexRecord r;
    r.DecodeFrom(std::span<const uint8_t>(sqi).subspan(i));
    out.push_back(r);
  }
  return out;
}

class SquishFixture : public ::testing::Test {
 protected:
  SquishFixture() {
    run.work_dir = dir.path();
    run.files.set_program_dir(dir.path());
    run.cl.quiet = true;
    cfg.buffers = 2048;
    cfg.addresses.Add(kOwn);
    NewBase();
  }

  static constexpr FtnAddress kOwn{2, 5020, 100, 0};

  // Ends the message base (as the end of a run does) and builds a new one
  // for a run with the command set `commands`.
  void Commands(uint16_t commands) {
    run.commands = commands;
    NewBase();
  }
  void NewBase() {
    base.reset();
    base.emplace(run.io(), run.badlog, cfg, store, BaseSettingsOf(run));
  }

  // A write and a read with the options set in `wopt` and `ropt`; the read
  // goes into the export buffer.
  WriteResult WriteTo(SlotId slot, Message& m) { return WriteMessage(*base, slot, m, wopt); }
  ReadResult ReadAt(SlotId slot, uint32_t pos) {
    return ReadMessage(*base, slot, pos, exported, ropt);
  }

  void EnableLog(unsigned level = 20) {
    run.log.Configure(dir / "kelvane.log", level, false, false);
    run.log.Open();
  }
  std::string LogText() const {
    return FileExists(dir / "kelvane.log") ? WithoutCr(ReadFile(dir / "kelvane.log")) : "";
  }

  AreaRecord Area(const std::string& tag, int16_t type = kEchoArea) const {
    AreaRecord a;
    a.tag = tag;
    a.path = dir.path() + "msg/" + tag;
    a.type = type;
    a.address.address = kOwn;
    return a;
  }
  static void Link(AreaRecord& a, uint16_t node) { a.links.Add(FtnAddress{2, 5020, node, 0}); }
  // An echo area with two links, so that new messages are loaded.
  AreaRecord Linked(const std::string& tag, int16_t type = kEchoArea) const {
    AreaRecord a = Area(tag, type);
    Link(a, 1);
    Link(a, 2);
    return a;
  }

  // A plain message from the inbound buffer, with the write's options.
  WriteResult Write(SlotId slot, const std::string& subject, const std::string& text = "text\r",
                    std::vector<Kludge> kludges = {}) {
    Message& m = Fill(inbound, "Sender Name", "Receiver Name", subject, text);
    m.kludges = std::move(kludges);
    return WriteTo(slot, m);
  }

  // Puts `text` into a spill file the way the packet reader does and
  // makes the message use it.
  void SpillInbound(Message& m, const std::string& text) {
    std::string path = dir / "temppkt.$$$";
    std::string names = m.to + '\0' + m.from + '\0' + m.subject + '\0';
    WriteFile(path, names + text);
    m.text.clear();
    m.spilled = true;
    m.spill_path = path;
    m.spill_offset = names.size();
    m.text_length = text.size();
  }

  // Fills a message buffer with a plain message.
  static Message& Fill(Message& m, const std::string& from, const std::string& to,
                       const std::string& subject, const std::string& text) {
    m.Release();
    m.hdr = MessageHeader();
    m.hdr.orig_zone = 2;
    m.hdr.orig_net = 5020;
    m.hdr.orig_node = 1;
    m.hdr.dest_net = 5020;
    m.hdr.dest_node = 100;
    m.hdr.date = "13 Dec 24  10:20:30";
    m.hdr.written = 0x5A8D5A0F;
    m.hdr.arrived = 0x5A8E5A10;
    m.from = from;
    m.to = to;
    m.subject = subject;
    m.text = text;
    m.text_length = text.size();
    return m;
  }

  std::vector<uint8_t> Sqd(const AreaRecord& a) const { return ReadBytes(a.path + ".sqd"); }
  std::vector<uint8_t> Sqi(const AreaRecord& a) const { return ReadBytes(a.path + ".sqi"); }

  // Every message frame of the message chain, in chain order.
  std::vector<StoredFrame> Chain(const AreaRecord& a) const {
    std::vector<uint8_t> sqd = Sqd(a);
    std::vector<StoredFrame> out;
    SquishBaseHeader h = DecodeBase(sqd);
    for (uint32_t off = h.first_frame; off != 0 && out.size() < 1000;) {
      out.push_back(DecodeFrame(sqd, off));
      off = out.back().frame.next_frame;
    }
    return out;
  }

  TempDir dir;
  kv::Run run;
  Config cfg;
  AreaStore store;
  // The inbound and the export buffer.
  Message inbound{BufferKind::kInbound};
  Message exported{BufferKind::kExport};
  // What every write and read of WriteTo and ReadAt does; tests change them.
  WriteOptions wopt;
  ReadOptions ropt;
  // Last, so that it goes first: its end closes the areas.
  std::optional<MessageBase> base;
};

}  // namespace kv::test
