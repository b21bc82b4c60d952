#pragma once

// The rewrite of a Squish area (msgbase/area_rewrite.h): the squash. The
// kept messages are written, frame after frame from the base header on,
// into path + "._qd" and their index records into path + "._qi" (the
// index is made first: a data file found aside without its index is never
// taken for an unfinished squash's); both are synced and take the area's
// names (InstallAside), or, when no message is left, the area's ".sqd",
// ".sqi" and ".sql" are removed with them.
//
// The new base header is the old one with no messages and no free frames,
// its message count and chain set by the copies; its next unique id stays
// above every id the area ever gave. Each copy keeps its index record's
// unique id and name hash; its stored header and control block are those
// the write path stores for a purge rewrite of what the reader loads (a
// block of plain kludge lines is kept byte for byte).
//
// Reads: one read-ahead buffer over the data file and one over the index,
// shared by the free-frame count, the passes and the copy, so that an area
// is read in order and a frame lies in a buffer read once.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/area_rewrite.h"
#include "msgbase/squish_files.h"

namespace kv {

class SquishRewriter final : public AreaRewriter {
 public:
  // The slot must hold a usable base (SquishRewritable).
  SquishRewriter(MessageBase& base, SlotId slot);

  uint32_t messages() const override { return h_.message_count; }
  uint32_t positions() const override { return h_.message_count; }
  MessageLimit limit() const override { return {h_.max_messages, h_.skip_count}; }
  AreaSize Size() override;
  bool HasFreedRoom() const override { return h_.first_free_frame != 0; }
  uint32_t CountFreedRoom() override;
  void LowerLastRead(uint32_t messages) override;
  void Pass(PassRead what, const std::function<bool(const StoredPosition&)>& fn) override;
  RewriteResult Rewrite(const KeepRule& rule, time_t now) override;
  uint32_t damaged() const override { return damaged_; }

 private:
  void ReportDamaged(uint32_t pos);
  // Writes the messages that stay into the aside files; returns how many.
  uint32_t Copy(const KeepRule& rule, File& qd, File& qi);
  SquishMessageHeader RewrittenHeader(const SquishMessageHeader& mh) const;
  // Copies one message frame; fills the lengths of `nf`.
  void CopyMessage(BufferedOut& data, uint32_t offset, const SquishFrameHeader& fh,
                   const SquishMessageHeader& mh, SquishFrameHeader* nf);

  MessageBase& base_;
  SlotId slot_id_;
  const Config& cfg_;
  AreaSlot& slot_;
  const AreaRecord& area_;
  const SquishBaseHeader& h_;
  FrameReader reader_;
  IndexReader index_;
  time_t now_ = 0;
  uint32_t damaged_ = 0;
  std::vector<uint8_t> scratch_;  // one encoded record at a time
};

// Whether the slot holds a Squish base that can be rewritten: data and
// index open, not found damaged.
bool SquishRewritable(MessageBase& base, SlotId slot);

}  // namespace kv
