#pragma once

// Posting: text files become messages. A posting file says which file goes
// into which area, with which From, To and Subject, tear line and origin,
// and on which days. Two entry points share its language:
//
//   RunPost     the POST command (POSTF, POSTD) with the file named by
//               PostingFile; blocks open with "When" lines and are active
//               on their schedule; the file is processed at most once a day
//               (POSTF forces it; POSTD takes only Daily blocks).
//   PostReport  at the end of a run, when the report file crtreprt.$$$
//               exists, with the file named by CreateList; blocks open with
//               "Area" lines, and the report is the posted text's @text.
//
// Keywords, matched case-sensitively at the start of a line's first word,
// in this order: When, Area, From, To, Subj, Flags, TearLine, Origin,
// Text. A line starting with ";" is a comment; any other first word prints
// "Incorrect keyword %s in %s (line %d)" and the line is skipped. "Text"
// posts its file through the template engine: into an echo area as one
// message through the Squish write path (MSGID from the From address, tear
// line and origin line), into a netmail area as one *.msg per "To"
// recipient (tear line, origin line only when an Origin line was given,
// the block's FLAGS kludge).
//
// Safe forms: a From line without a usable address posts from the area's
// own address (never from 0:0/0.0); "Kill" deletes the text file only
// after the message was stored; the report file is deleted only when it
// was posted, so that a report whose area could not be opened is posted
// by a later run.
//
// Errors: a posting file that does not exist is fatal error 6 (the run
// warned about it at start-up); the template work file that cannot be
// created is fatal error 2; read and write errors are fatal (7, 11). A
// text file that is missing is logged ("POST failed: file %s not found")
// and its block ends without a message; an area that can be neither
// opened nor created ends its block.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "config/config.h"
#include "msgbase/message_base.h"
#include "msgbase/netmail_writer.h"
#include "run/msgid.h"
#include "run/run.h"

namespace kv {

enum class PostResult {
  kNotConfigured,  // no posting file (PostingFile or CreateList) is set
  kNothingPosted,
  kPosted,  // at least one message was posted
};

// POST (0), POSTF (1), POSTD (2): the fifth letter of the command word.
enum class PostMode { kNormal = 0, kForce = 1, kDaily = 2 };

// What posting works with.
struct PostInputs {
  RunIo io;
  const Config& cfg;
  MessageBase& base;
  NetmailWriter& netmail;
  MsgidCounter& msgid;
  // The run's echo list: the areas posted to are added to it. POST in a
  // run with OUT or LINK attaches echolog.$$$ (emptied) when none is open.
  EchoList& echo_list;
  std::string program_dir;  // kelvtmpl.$$$ and crtreprt.$$$ live here
  std::string work_dir;     // echolog.$$$ lives here
  uint16_t commands = 0;    // the run command set
  PostMode mode = PostMode::kNormal;
};

// The POST command.
PostResult RunPost(PostInputs& in);

// The report post: nothing (nullopt) when crtreprt.$$$ does not exist;
// otherwise the result of posting it with CreateList. The report file is
// deleted when it was posted.
std::optional<PostResult> PostReport(PostInputs& in);

}  // namespace kv
