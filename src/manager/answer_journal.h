#pragma once

// The answer journal of the Echo Manager: what a request's answer changes,
// written down before any of it is made visible, so that a run that is
// killed or stopped by a full disk at any moment leaves every request
// either unanswered (and untouched: the next run answers it) or answered
// once (the next run finishes what the journal lists).
//
// A request is answered in two phases. First everything is prepared out of
// sight: the replies are written whole under work names beside their
// netmail directory, the new configuration texts under their new-file
// names with their backups, the list files under work names in the
// outbound work directory. Then the journal is written (whole, committed,
// renamed into place), and only then is the request marked, the
// configuration files renamed, the report lines appended, the areas
// ordered from uplinks created and the replies given their numbers. Each
// of those steps can be made again without effect once it is done, so the
// next run simply makes them all again. The rescans asked for come last:
// their batches are in the toss journal under the rescan's serial, so the
// next run sends only what the stopped one had not. Then the journal goes.
//
// The file is "kvserv.jnl" in the work directory: a magic word, the
// fields in little-endian order, a CRC-32 at the end.
//
// Errors: the journal is written through Files::ReplaceFile (fatal 2, 7,
// 11, 13). A journal that cannot be read whole is reported by the caller.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "run/address.h"

namespace kv {

inline constexpr char kAnswerJournal[] = "kvserv.jnl";
inline constexpr char kAnswerJournalAside[] = "kvserv.jn_";
// Work names of prepared replies and list files: "kvs" and five hex digits.
inline constexpr char kStagedPattern[] = "kvs?????.$$$";

// A list file sent as a file: its work name, the name it is to have (the
// first free variant of it), and the packet it travels as.
struct StagedListFile {
  std::string staged;
  std::string wanted;
  FtnAddress link;
  FtnAddress origin;
  friend bool operator==(const StagedListFile&, const StagedListFile&) = default;
};

// An area ordered from an uplink, created once the answer is committed.
struct OrderedArea {
  std::string tag;
  FtnAddress uplink;
  FtnAddress requester;
  friend bool operator==(const OrderedArea&, const OrderedArea&) = default;
};

// What a %Rescan asks of the scan: the areas, read from their first
// message, whose messages go again to `link` only, skipping those that
// arrived more than `max_age_days` days ago (0: no limit). The serial,
// given when the answer is committed, names the rescan's batches in the
// toss journal, so that a run that finishes the answer goes on where the
// stopped one was.
struct RescanOrder {
  FtnAddress link;
  std::vector<std::string> tags;  // in the order asked, each once
  uint32_t max_age_days = 0;
  uint32_t serial = 0;
  friend bool operator==(const RescanOrder&, const RescanOrder&) = default;
};

struct AnswerCommit {
  // The request file (empty for a request given by HAND) and the CRC-32 of
  // its header without the attribute word, which tells it from a later
  // file of the same number.
  std::string request;
  uint32_t request_crc = 0;
  bool kill = false;  // ManagerKill: deleted, not marked Received
  // Configuration files: (new file, configuration file).
  std::vector<std::pair<std::string, std::string>> configs;
  // The report file's length before the lines, and the lines.
  uint64_t report_length = 0;
  std::string report_lines;
  std::vector<std::string> expired_bases;
  std::vector<OrderedArea> areas;
  // Replies: (work name, netmail directory).
  std::vector<std::pair<std::string, std::string>> replies;
  std::vector<StagedListFile> list_files;
  // Rescans, run once everything above is made visible; the journal goes
  // when they are done.
  std::vector<RescanOrder> rescans;

  friend bool operator==(const AnswerCommit&, const AnswerCommit&) = default;

  // The journal's bytes, CRC included; and back (nothing when the bytes
  // are cut short or damaged).
  std::vector<uint8_t> Encode() const;
  static std::optional<AnswerCommit> Decode(std::span<const uint8_t> bytes);
};

// The CRC-32 that identifies a request by its stored header (the 190
// bytes of a *.msg header) without its attribute word.
uint32_t RequestHeaderCrc(std::span<const uint8_t> header);

}  // namespace kv
