#pragma once

// The posting journal: which blocks of a posting file a run has posted, so
// that a run killed or stopped by a full disk before it finished (and
// before it dated the posting file) is completed by the next run without
// posting a block twice. A block is posted in steps that each leave the
// journal telling what the next run must do:
//
//   echo area   "pending" names the area, its next unique id before the
//               write and the message's From, Subject and date; the next
//               run finds the message among those written since, or posts
//               the block again;
//   netmail     every message is written whole under a work name
//               ("kvp" and five hex digits, ".$$$") beside its directory;
//               "pending" lists them, then each takes its number; the next
//               run numbers those still waiting;
//
// and the block's number then moves to "done". The journal belongs to
// one posting file on one day; the run that finishes the file removes it.
//
// The file is "kvpost.jnl" ("kvpostr.jnl" for the report post) in the
// work directory, replaced whole (Files::ReplaceFile, aside under the
// name with "_" for its last character) at each step: a magic word, the fields in
// little-endian order, a CRC-32.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kv {

// POST and the report post keep journals of their own (a run may post the
// report while a stopped POST still waits for the next POST run), and
// their netmail work files have prefixes of their own.
inline constexpr char kPostJournal[] = "kvpost.jnl";
inline constexpr char kReportJournal[] = "kvpostr.jnl";
inline constexpr char kPostStagedPrefix[] = "kvp";
inline constexpr char kReportStagedPrefix[] = "kvr";

struct PostPending {
  uint32_t block = 0;  // the block's "Text" line, counted from 0 in the file
  bool netmail = false;
  // Echo area.
  std::string area;
  uint32_t next_unique_id = 0;
  std::string from;
  std::string subject;
  uint32_t date_written = 0;
  // Netmail: (work file, netmail directory) per recipient.
  std::vector<std::pair<std::string, std::string>> staged;
  friend bool operator==(const PostPending&, const PostPending&) = default;
};

struct PostJournal {
  bool report = false;  // the report post, not POST
  // The posting file as mapped; for the report post followed by a line
  // with the report file's size and CRC-32.
  std::string posting_file;
  uint16_t day = 0;  // DOS date of the run
  std::vector<uint32_t> done;
  std::optional<PostPending> pending;
  friend bool operator==(const PostJournal&, const PostJournal&) = default;

  bool Done(uint32_t block) const;
  std::vector<uint8_t> Encode() const;
  // Nothing when the bytes are cut short or damaged.
  static std::optional<PostJournal> Decode(std::span<const uint8_t> bytes);
};

}  // namespace kv
