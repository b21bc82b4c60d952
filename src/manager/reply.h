#pragma once

// The Echo Manager's reply writer: turns a gathered reply text into one or
// more netmail messages. A template (ManagerTemplate, ManagerBadTemplate)
// is merged with the text first; a text longer than ManagerSize is split
// into numbered parts. Requests to uplinks ("forwarding") and the RELINK
// requests go through the same writer with a subject of their own.
//
// Errors: writing a message ends the run as the netmail writer does
// (fatal 2, 7, 11). A template that cannot be opened is reported ("??? "
// at level 1) and the reply goes out without it, so that one missing file
// does not stop every request of the node.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "msgbase/netmail_writer.h"
#include "run/address.h"
#include "run/run.h"

namespace kv {

// Attribute of every message the Echo Manager writes: Private, Kill/Sent,
// Local; Hold is added for an accepted request of a link on hold.
inline constexpr uint16_t kReplyAttribute = 0x0181;

// The header every message of one reply uses.
struct ReplyHeader {
  FtnAddress orig;
  FtnAddress dest;
  uint16_t attribute = kReplyAttribute;
  std::string from;
  std::string to;
  std::string subject;
};

// How a long text is split.
enum class SplitStyle {
  kNumbered,    // "Splitted by ..." on top, the Subject numbered per part
  kFixedTitle,  // the same, but the Subject stays (RELINK: it is the password)
  kForwarding,  // no header line, the Subject stays, continuation lines
};

struct ReplyPart {
  std::string subject;
  std::string text;
};

// Splits `text` as the reply writer does: `size` is ManagerSize (0: never
// split), `chunk` the read size (the smallest of ManagerSize, 4096 and the
// read buffer), `subject` the reply's Subject and `manager_subj` the
// ManagerSubj value (the running size of a forwarded part starts at its
// length). A text of at most `size` bytes is one part with the Subject
// unchanged.
std::vector<ReplyPart> SplitReply(std::string_view text, uint32_t size, size_t chunk,
                                  SplitStyle style, std::string_view subject,
                                  std::string_view manager_subj);

// Where the replies of a request wait until its answer is committed: each
// written whole under a work name beside its netmail directory.
struct StagedReplies {
  std::vector<std::pair<std::string, std::string>> files;  // (work file, netmail directory)
  uint32_t next = 0;                                       // numbers the work names
};

// The work name of the nth file a request prepares ("kvs" and five hex
// digits, see answer_journal.h).
std::string StagedName(uint32_t n);

class ReplyWriter {
 public:
  // `work_dir` is the outbound work directory (the reply text file of a
  // template merge), `program_dir` the directory of the template work
  // file.
  ReplyWriter(RunIo io, const Config& cfg, NetmailWriter& netmail, std::string work_dir,
              std::string program_dir);

  // The closing line of every message written while a request is
  // processed ("\r--- Kelvane <version>\r").
  void set_tear_line(std::string line) { tear_line_ = std::move(line); }
  // HANDN: replies to the requester are not written (forwarding and
  // relinking requests still are).
  void set_replies_off(bool off) { replies_off_ = off; }
  bool replies_off() const { return replies_off_; }
  // While set, every message is prepared under a work name and listed in
  // `stage` instead of taking its number.
  void set_stage(StagedReplies* stage) { stage_ = stage; }

  // Writes a reply to the requester: `kind` names it in the log
  // ("%List", "subscribe", ...); `template_path` may be empty. Nothing is
  // written while replies are off.
  void Reply(const ReplyHeader& header, std::string text, std::string_view kind,
             const std::string& template_path);
  // Writes a request of the node's own (to an uplink's robot): always
  // written, no template, split in `style`.
  void Request(const ReplyHeader& header, const std::string& text, std::string_view kind,
               SplitStyle style);

  // Messages written so far.
  unsigned written() const { return written_; }

 private:
  std::string Merge(const ReplyHeader& header, const std::string& text,
                    const std::string& template_path);
  void Write(const ReplyHeader& header, const std::string& text, std::string_view kind,
             SplitStyle style);
  void WriteOne(const ReplyHeader& header, const std::string& subject, const std::string& text);

  RunIo io_;
  const Config& cfg_;
  NetmailWriter& netmail_;
  std::string work_dir_;
  std::string program_dir_;
  std::string tear_line_;
  bool replies_off_ = false;
  StagedReplies* stage_ = nullptr;
  unsigned written_ = 0;
};

}  // namespace kv
