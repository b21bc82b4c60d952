#pragma once

// The netmail writer: turns the netmail message buffer into one stored
// message (*.msg) in a netmail directory, in the FTS-0001 stored-message
// form that mailers and message editors read: the 190-byte header of
// msg_format.h, the kludge lines each ended by CR, the text, one NUL.
//
// Three kinds of write:
//   kMemory   a generated message whose text is in memory (file-attach
//             netmails): generated MSGID, INTL, FMPT, TOPT, then the
//             kludge list;
//   kInbound  inbound netmail from the toss: its own kludge list only,
//             the text from memory or from the inbound spill file (the
//             toss applies carbon rules and the netmail duplicate check
//             before it writes);
//   kWorkFile a generated message whose text is in a work file (Echo
//             Manager replies, posting, reports, carbon-copy replies): as
//             kMemory, plus FLAGS DIR on request.
//
// Numbers of new files are one above the largest *.msg number of the
// directory. A message is written whole as a work copy in the directory,
// then renamed to its number without replacing anything: a reader never
// sees half a message, and a message that another program writes into
// the directory at the same moment is never overwritten (the writer takes
// the next free number instead).
//
// Errors: a file that cannot be created is fatal error 2; a missing text
// source is fatal error 6; write errors are fatal (7, 11).

#include <cstdint>
#include <string>
#include <string_view>

#include "config/area_store.h"
#include "config/config.h"
#include "ftn/message.h"
#include "run/address.h"
#include "run/msgid.h"
#include "run/run.h"

namespace kv {

class TossJournal;

enum class NetmailMode : int { kMemory = 1, kInbound = 2, kWorkFile = 4 };

// What a generator sets up for the messages it writes.
struct NetmailInputs {
  // Written as it is right after the text (the Echo Manager's tear line,
  // the tear and origin lines of a post). kMemory and kWorkFile only.
  std::string closing_line;
  // kWorkFile: write a "FLAGS DIR" kludge (ManagerReplyDirect).
  bool flags_dir = false;
  // kWorkFile: the file that holds the text from its start. When empty
  // the text in the message buffer is written.
  std::string work_file;
  // Which message of the packet being tossed this is (for the toss
  // journal); kNoOrdinal for messages made here.
  uint32_t ordinal = 0xFFFFFFFF;
  // kMemory and kWorkFile: when set, the message keeps this name in its
  // directory instead of taking a number (a generator that makes it
  // visible later, under a number, renames it itself).
  std::string aside;
};

// Where a message is about to be written.
struct NetmailTarget {
  std::string dir;     // netmail directory, with its trailing "/"
  long area_pos = -1;  // the netmail area in the area index, -1 when absent
  bool to_us = false;  // the destination is one of our addresses
};

class NetmailWriter {
 public:
  // `program_dir` keeps netmail when no NetArea is defined.
  NetmailWriter(RunIo io, const Config& cfg, AreaStore& store, MsgidCounter& ids,
                std::string program_dir)
      : io_(io), cfg_(cfg), store_(store), ids_(ids), program_dir_(std::move(program_dir)) {}

  // The journal that writes of tossed netmail record themselves in.
  void set_journal(TossJournal* journal) { journal_ = journal; }

  // The directory and netmail area for a message: NetMailInbound for our
  // own destination addresses (all four parts), NetMailOutbound otherwise;
  // the area is the index entry of type NetArea with that tag, letter case
  // ignored.
  NetmailTarget Target(const MessageHeader& hdr) const;

  // Writes `m` as a new *.msg file and returns its path. The buffer's
  // attribute loses its in-transit bit when the message is for us. The
  // area's tossed count rises when the netmail area is in the index. When
  // NetMailSemaphore is set, that file is touched. A write that ends the
  // run midway removes its partial file.
  std::string Write(Message& m, NetmailMode mode, const NetmailInputs& in = {});

  // Fills `m` with a new message (no date string, so the time of writing
  // is used; the kludge list holds `kludge` cut to 80 characters when it
  // is not empty; names cut to their limits) and writes it as kMemory,
  // without closing line. Returns the path written.
  std::string Create(Message& m, const FtnAddress& orig, const FtnAddress& dest,
                     std::string_view from, std::string_view to, std::string_view subject,
                     uint16_t attribute, std::string_view kludge, std::string_view text);

  // The *.msg files written so far.
  uint32_t written() const { return written_; }
  // The run's MSGID counter, which it shares.
  MsgidCounter& ids() { return ids_; }

 private:
  RunIo io_;
  const Config& cfg_;
  AreaStore& store_;
  MsgidCounter& ids_;
  std::string program_dir_;
  TossJournal* journal_ = nullptr;
  uint32_t written_ = 0;
};

// Sets `bits` in the attribute word that the open *.msg file holds now
// (Received for a processed request, Sent for a packed netmail). Only that
// word is written back: a message editor may have changed other fields
// since the file was read. False when the file has become too short for
// it; read and write errors are fatal (7).
bool SetStoredAttribute(File& f, uint16_t bits);
// The work copy a *.msg file is written as before it takes its number.
inline constexpr char kNetmailWorkName[] = "kvnetmsg.$$$";

// One greater than the largest number among the *.msg files of `dir`
// (a name not beginning with digits counts as 0); 1 for an empty or
// missing directory.
uint64_t NextMsgNumber(Files& files, const std::string& dir);

// Point-link rewrites. A MSGID line's address gets "0" in place of the
// digits after its point; the address at the end of every line of `text`
// that begins with " * Origin" gets its point replaced by 0, the line
// padded with blanks to its former length (so a block keeps its size).
void ZeroOriginPoints(std::string& text);

}  // namespace kv
