#pragma once

// The rewrite of a JAM area (msgbase/area_rewrite.h): the pack. The kept
// messages are written, with their own numbers, into path + "._jh" (the
// fixed header, then their headers), "._jt" (their texts) and "._jx"
// (their index records); a removed or deleted message leaves an empty
// index record, except that the empty records in front of the first kept
// message are dropped by raising BaseMsgNum, so that no number changes and
// none is given twice. The new fixed header is the old one (its reserved
// bytes too) with ActiveMsgs the number of messages copied, counted, and
// ModCounter raised. Each copy's header and control information are those
// the write path stores for a purge rewrite of what the reader loads, as
// in a Squish squash: the same attributes, names, dates, control block
// and text, in the subfields the write path makes of them (subfields this
// system does not read, such as TRACE or file attachments, are not
// copied).
//
// Installing the three new files takes three renames, which cannot be
// made at once. The order, and what each moment leaves:
//   1. The new files are written (the new fixed header counting no
//      messages yet), synced, and their names synced: the old base is
//      whole; a run that ends now leaves files aside that the next opening
//      removes.
//   2. The marker path + "._jm" is created and synced: from now on the new
//      base is the area's, and the next opening finishes the install.
//   3. The old fixed header counts no messages, then the old .jdx is cut to
//      no records: the base shows the old messages with a count that is
//      low (as a commit that stopped before its fixed header leaves it),
//      then no messages at all, so that another reader never pairs an old
//      file with a new one.
//   4. "._jt" becomes .jdt, then "._jh" becomes .jhr: still no index
//      record, a base without messages.
//   5. "._jx" becomes .jdx, and the names are synced: the new messages are
//      there, their count still low.
//   6. The new fixed header gets its count (ActiveMsgs), synced: the new
//      base is whole.
//   7. The marker goes, and its removal is synced.
// So at every moment the area's files are the old base, a base that shows
// none of the messages or all of one base's with a low count, finished by
// the next opening, or the new base. When no message is left, the area's
// files go instead (.jlr first, so that a high-water mark never outlives
// the numbers it names, then .jhr, which makes the area, then .jdt and
// .jdx), and the files aside with them.
//
// Reads: one read-ahead buffer over .jhr, one over .jdt and one over the
// index, shared by the counts, the passes and the copy, so that an area is
// read in order; a message the rule leaves out ahead costs no read.
//
// Errors: files that cannot be created are fatal error 2, renames that
// fail fatal error 13, read and write errors fatal (7, 11). A header that
// does not hold is reported as a damaged message and left out.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/area_rewrite.h"
#include "msgbase/jam_area.h"
#include "msgbase/jam_format.h"
#include "msgbase/rewrite_io.h"

namespace kv {

// The files of a pack while they stand aside, and as they are kept.
inline constexpr AsideFile kJamAsideFiles[] = {
    {"._jh", kJamHeaderExt}, {"._jt", kJamTextExt}, {"._jx", kJamIndexExt}};
// Stands beside the area from the moment its new base is complete until
// the new files have their names.
inline constexpr std::string_view kJamPackedExt = "._jm";

// What opening an area does first: with the marker, the steps of the
// install that are left are made (the old base hidden while the new files
// stand aside, the renames, the count of the new base taken from its
// index) and the marker goes; without it, files a pack left aside are
// removed (its new base was not complete: the old one is whole). A rename
// that fails is fatal error 13.
void CompleteJamRewrite(Files& files, const std::string& path);

// Reads the index records of an area in order, a block at a time; an
// empty record past the end of the file.
using JamIndexReader = RecordReader<JamIndexRecord, 8192>;

// The fixed part of the message header at `offset` (76 bytes through
// `reader`, valid until its next read); false when none holds there (an
// offset inside the fixed header, the end of the file, a wrong signature
// or revision).
bool ReadJamFixedPart(FrameReader& reader, uint32_t offset, std::string_view* fixed);
// The whole message header at `offset`, through `reader` (a header longer
// than its buffer is read from `jhr` once its length is checked against
// the file); false when it does not hold.
bool ReadJamHeader(FrameReader& reader, File& jhr, uint32_t offset, JamMessageHeader* out);

class JamRewriter final : public AreaRewriter {
 public:
  // The slot must hold a usable JAM base (JamRewritable).
  JamRewriter(MessageBase& base, SlotId slot);

  // ActiveMsgs, and the index records.
  uint32_t messages() const override { return fixed_.active_msgs; }
  uint32_t positions() const override { return records_; }
  MessageLimit limit() const override { return {area_.max_msgs, area_.skip}; }
  AreaSize Size() override;
  // Messages marked deleted (by the message limit or by another program),
  // or an ActiveMsgs that does not match the messages the index names,
  // which a pack recounts.
  bool HasFreedRoom() const override { return freed_room_; }
  uint32_t CountFreedRoom() override;
  // Lowers every LastReadMsg and HighReadMsg above the highest number
  // given (`messages` is not used: JAM numbers do not change in a pack).
  void LowerLastRead(uint32_t messages) override;
  void Pass(PassRead what, const std::function<bool(const StoredPosition&)>& fn) override;
  // Messages stored since the passes (by another program) are copied
  // whatever the rule says: the rule knows only the positions it was
  // shown.
  RewriteResult Rewrite(const KeepRule& rule, time_t now) override;
  uint32_t damaged() const override { return damaged_; }

 private:
  void ReportDamaged(uint32_t pos);
  // Reads the fixed header again (under the lock) and where the index ends.
  bool ReloadFixed();
  // Writes the messages that stay into the aside files; returns how many.
  uint32_t Copy(const KeepRule& rule, File& jh, File& jt, File& jx);
  // Copies one message: its text to `text`, its header to `headers`;
  // returns the name hash of its index record. A copy that would take
  // either file past 4 GiB ends the run (fatal error 11).
  static void KeepWhatIsNotRebuilt(const JamMessageHeader& h, JamMessageHeader* nh);
  uint32_t CopyMessage(uint32_t number, const JamIndexRecord& rec, const JamMessageHeader& h,
                       BufferedOut& headers, BufferedOut& text);

  MessageBase& base_;
  SlotId slot_id_;
  const Config& cfg_;
  JamArea& jam_;
  const AreaRecord& area_;
  JamBaseHeader fixed_;
  uint32_t records_ = 0;
  uint32_t planned_ = 0;  // the positions the passes went through
  uint64_t jdt_length_ = 0;
  // No message is marked deleted and ActiveMsgs counts them all: a pass
  // for ids needs no header.
  bool clean_ = true;
  bool freed_room_ = false;
  FrameReader headers_;
  FrameReader texts_;
  JamIndexReader index_;
  time_t now_ = 0;
  uint32_t damaged_ = 0;
  std::vector<uint8_t> scratch_;  // one encoded record at a time
};

// Whether the slot holds a JAM base that can be rewritten: open, not found
// damaged.
bool JamRewritable(MessageBase& base, SlotId slot);

}  // namespace kv
