#pragma once

// The reply links of an area's messages, whatever the area's format: a
// pass that gives every message's id, place, stored links and the text its
// link keys are made from, and the write of the links a linker computed.
//
// Links are kept in one neutral form (ReplyFields): what a message answers
// and up to ten messages that answer it, each named by its id. A chain
// (link types 1 to 3) names the next message of the chain in the first
// reply; TimEd (link type 4) lists up to ten direct replies. Each format
// stores that form its own way: a Squish area in the reply-to field, the
// nine replies fields and, for the tenth reply, the unique-id field of the
// stored header (44 bytes at offset 174); a JAM area in ReplyTo, Reply1st
// and ReplyNext (a message's replies are its Reply1st and, along their
// ReplyNext fields, the replies after it; msgbase/jam_links.cc), changed
// only under the base's lock.
//
// Errors: read and write errors are fatal (7, 11). A message that cannot
// be read is reported ("??? Area %s is damaged or index file is corrupted
// (# %u)", BadLog) and ends the pass with a false result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "msgbase/message_base.h"

namespace kv {

// What a message answers, then up to ten messages that answer it.
using ReplyFields = std::array<uint32_t, 11>;
inline constexpr size_t kReplyTo = 0;
inline constexpr size_t kFirstReply = 1;
inline constexpr size_t kReplySlots = 10;

// One position of an area as the linkers see it.
struct ReplyRecord {
  uint32_t id = 0;
  uint32_t locator = 0;  // where the message is kept; 0 for an empty position
  ReplyFields stored{};  // as read
  ReplyFields links{};   // as the linker leaves them
};

// What a pass reads of each message besides its links.
struct LinkReads {
  // This many bytes from the start of the message after its stored header
  // (the control information, then the text); 0: none.
  size_t head = 0;
  // The control information, as the reader takes it (within one read
  // buffer).
  bool control = false;
};

// What of one message its keys are made from; valid during the call.
struct LinkSource {
  std::string_view subject;
  std::string_view head;     // LinkReads::head
  std::string_view control;  // LinkReads::control
};

// Reads the links of every position of the slot's area into `out` (one
// record per position, links as stored; `out` has its size before the
// first call of `fn`, and its links are complete when the call returns)
// and calls `fn` for each position that holds a message, in order. False
// when a message cannot be read: reported, `out` is then incomplete.
bool ReadReplyLinks(MessageBase& base, SlotId slot, const LinkReads& reads,
                    std::vector<ReplyRecord>* out,
                    const std::function<void(uint32_t pos, const LinkSource&)>& fn);

// Stores the links of the records (every position of the area, as
// ReadReplyLinks gave them, with the links a linker left) whose links
// differ from what was read; returns how many messages were written, each
// synced. A JAM area whose lock another program holds for longer than a
// commit waits is reported ("??? Area %s is locked by another program,
// its reply links are not written") and left as it is (0).
uint32_t WriteReplyLinks(MessageBase& base, SlotId slot, std::span<const ReplyRecord> records);

}  // namespace kv
