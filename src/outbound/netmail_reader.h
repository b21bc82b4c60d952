#pragma once

// Reads one stored netmail message (*.msg) into the netmail message
// buffer: the 190-byte header, the kludge lines (which complete the
// addresses from INTL, FMPT and TOPT, and widen the flag word by FLAGS),
// and the text up to its NUL or the end of the file. A text longer than
// the read buffer goes to the spill file, which then holds the to, from
// and subject names, each followed by a NUL, and the text after the
// kludges; memory stays bounded whatever the file's size.
//
// The reader also tells what the netmail packer is to do with the message
// (leave it, pack it and mark it Sent, pack it and delete it); other
// readers of *.msg files (attach netmails, requests) ignore that part.
//
// Errors: a file that is gone, cannot be opened, is not a regular file or
// is too short for its header is no error of the run: it is returned as
// its status, the buffer is left cleared, and the caller reports it and
// goes on. Running out of descriptors is fatal error 2; a failing read or
// spill write is fatal (File::Read, File::Write).

#include <fcntl.h>

#include <string>

#include "config/config.h"
#include "ftn/message.h"
#include "run/files.h"
#include "run/run.h"

namespace kv {

enum class NetmailFileStatus {
  kLoaded,      // the buffer holds the message
  kMissing,     // the file vanished (a mailer or editor removed it)
  kUnreadable,  // it cannot be opened for reading (os_error tells why)
  kNotRegular,  // a FIFO, device, symbolic link or other special file
  kTruncated,   // shorter than the 190-byte header
};

// Flags for every open of a netmail file, beside its access mode:
// O_NONBLOCK keeps a FIFO of a message's name from blocking the run, and
// O_NOFOLLOW refuses a symbolic link, so that neither reading nor the
// Sent mark reaches a file outside the netmail directory.
inline constexpr int kNetmailOpenFlags = O_NONBLOCK | O_NOFOLLOW;

// What the packer does with a netmail it has read.
enum class NetmailVerdict {
  kLeave = 0,          // not to be packed
  kPack = 1,           // pack it, then mark it Sent
  kPackAndDelete = 2,  // pack it, then delete the file (KillSent)
};

struct NetmailFileRead {
  NetmailFileStatus status = NetmailFileStatus::kLoaded;
  int os_error = 0;       // kMissing, kUnreadable
  uint64_t size = 0;      // the file's length (kTruncated)
  bool has_text = false;  // the text holds something besides white space
  NetmailVerdict verdict = NetmailVerdict::kLeave;
};

// Attribute and FLAGS bits that keep a netmail out of the packer: crash,
// received, sent, file attached, orphan, hold, direct, file request,
// update request and IMM. The mailer sends such messages itself, or they
// are done with.
inline constexpr uint32_t kNotPackedFlags = 0x18E5E;

// Reads the *.msg file `path` into `m` (a netmail buffer; it is cleared
// first). Names are cut to their limits; an empty or blank date stays
// empty, so that the packet writer dates the message from its stamp. An
// origin zone of 0 becomes the main address's zone, a destination zone
// of 0 the origin's. Files named by ATTACN kludges are not taken along:
// netmail carries files by its FileAttached attribute, which the packer
// leaves to the mailer. A text that does not fit the read buffer
// (Buffers) goes to `spill`, the netmail reader's work file (temppkt.$$$),
// and then counts as text whatever it holds.
// `program_name` is the program's own file name, which an attachment may
// not carry.
NetmailFileRead ReadNetmailFile(Files& files, const std::string& program_name, const Config& cfg,
                                const std::string& path, File& spill, Message& m);

// The packer's verdict on a loaded netmail: kLeave when it is addressed to
// one of our own addresses, has no text, or carries a bit of
// kNotPackedFlags in its flag word; else kPackAndDelete with KillSent and
// kPack without.
NetmailVerdict NetmailVerdictOf(const Config& cfg, const Message& m, bool has_text);

}  // namespace kv
