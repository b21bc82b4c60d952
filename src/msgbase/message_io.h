#pragma once

// Moving one message between an area, whatever its format, and a message
// buffer.
//
// WriteMessage stores a message buffer as a new message of an open area:
// it records the BadArea reason, decides what of the text and control
// lines is kept, and hands the prepared message to the area's format,
// which stages it for the next commit (or commits at once) and applies
// the area's message limit. What differs from one write to the next is
// said in its WriteOptions.
//
// ReadMessage loads a stored message into a buffer, decides whether it is
// new for the scan and marks it scanned on disk. A text longer than the
// read buffer (Buffers) goes into the work file tempsqd.$$$, so memory
// stays bounded whatever a message's size. The formats read their bytes
// their own way and share the steps below that make the buffer.
//
// Errors: read and write errors are fatal (7, 11). A damaged message is
// reported by the message base and comes back as a result (kDamaged); a
// base that met damage takes no more writes.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ftn/message.h"
#include "msgbase/message_area.h"
#include "msgbase/message_base.h"

namespace kv {

// Why a message went to BadArea.
enum class BadReason {
  kNone = 0,
  kCorruptedPacket = 1,
  kUnknownArea = 2,
  kReadOnlyArea = 3,
  kSecurityViolation = 4,
  kLockedArea = 5,
};
// The reason word ("Unknown area", ...); empty for kNone.
const char* BadReasonWord(BadReason reason);

// How much of a message text a write stores (SaveControlInfo, for echo
// areas under the strip condition).
enum class TextCut {
  kWhole,         // the whole text
  kBeforeSeenBy,  // up to the first SEEN-BY line (SaveControlInfo No)
  kKeepPath,      // and the lines from the first PATH line on (Path)
};

// The cut a write into `area` applies when the strip condition is `strip`.
TextCut ChooseCut(const Config& cfg, const AreaRecord& area, bool strip);

// Streams a text through a TextCut. A word begins a line when it stands
// at the start of the text or after a CR, LF bytes between being skipped;
// the state carries over from one piece to the next, so the result does
// not depend on how the text is cut into pieces.
class ControlInfoFilter {
 public:
  explicit ControlInfoFilter(TextCut cut) : cut_(cut) {}
  // Appends the kept part of `piece` to `out`.
  void Feed(std::string_view piece, std::string& out);
  // The text ended: bytes held back for a word that never completed.
  void Finish(std::string& out);

 private:
  enum State { kBody, kSkip, kRest, kDone };
  void Found(std::string& out);

  TextCut cut_;
  State state_ = kBody;
  bool at_line_ = true;
  std::string pending_;
};

// What one write does besides storing the message.
struct WriteOptions {
  // The origin address stored in the message header: the origin of the
  // packet being tossed (also named in the BadArea reason lines).
  FtnAddress origin;
  // Leave out the first AREA line (always so for the export buffer).
  bool drop_area_line = false;
  // The toss forwarded the message before storing it: it is stored as
  // scanned and the high-water mark moves past it.
  bool forwarded = false;
  // The message is a carbon copy: its AREA line is kept as a kludge and
  // the ForwardString text goes in front of it.
  bool carbon_copy = false;
  // BadArea only: why the message is there.
  BadReason bad_reason = BadReason::kNone;
  // Text appended after the message text (tear and origin lines of
  // postings and Echo Manager messages); empty for none.
  std::string trailer;
  // The message is a posting (attribute mask 0x050D, EchoMailSemaphore).
  bool posting = false;
  // The purge rewrites the message: it keeps its unique id, attributes,
  // scanned word and, with `keep_addresses`, its stored addresses (all as
  // read into the buffer). The name hash is never kept: the target's
  // format makes its own of the stored recipient name, since a hash read
  // from an area of the other format means nothing in this one.
  bool purging = false;
  bool keep_addresses = false;
  // Which message of which packet this is, for the toss journal (the
  // packet by the number the journal gave it); kNoOrdinal for messages
  // that come from no packet.
  uint32_t ordinal = kNoOrdinal;
  uint32_t packet = 0;
};

// The pieces of a write that a rewrite outside this file shares (the
// purge's squash writes its new files itself, message after message, and
// must store each message as a write would).

// The size of the read buffer (Buffers, kept within 2048..64000).
size_t ReadBufferSize(const Config& cfg);
// The strip condition of a write of `m` into `area`: its SEEN-BY and PATH
// lines (and, with SaveLeftKludges No, its unknown kludges) need not be
// kept.
bool StripCondition(const MessageBase& base, const Message& m, const AreaRecord& area,
                    const WriteOptions& opt);
// The control block (with its NUL) a write of `m` into `target` stores.
std::string BuildControlBlock(const MessageBase& base, const Message& m, const AreaRecord& target,
                              const WriteOptions& opt, bool strip);
// Splits the bytes after a stored header into the control block and the
// start of the text. The control block ends at its first NUL even when the
// control length says more; the text then starts there, unless only NUL
// bytes stand between that NUL and the control length (a padded control
// block), when it starts at the control length as it does when the block
// holds no NUL.
void SplitControl(std::string_view data, uint32_t control_length, std::string_view* control,
                  size_t* text_start);

enum class WriteResult {
  kStored,
  kDamaged,  // the base met damage: reported, the area takes no more writes
  kRefused,  // NetArea, an area without base (pass-through forwarding), or
             // one that would outgrow its format
};

// A message as a write stores it, before its format encodes it.
struct PreparedMessage {
  // The stored header (attributes with the scan word; names, subject and
  // date cut to their widths). Its name hash is not set: each format makes
  // its own of the recipient name it stores.
  StoredHeader header;
  // The control information: kludge lines, each beginning with byte 01,
  // without line ends, and one NUL.
  std::string control;
  // Put in front of the text (a carbon copy's ForwardString).
  std::string carbon_header;
  // The text as stored, `text_length` bytes: in `kept` when the message
  // is in memory, else given piece by piece by StreamText (a spilled
  // text, read anew from its work file).
  bool spilled = false;
  std::string kept;
  uint64_t text_length = 0;
  std::function<void(const std::function<void(std::string_view)>&)> stream_text;
  // Appended after the text (tear and origin lines); then one NUL.
  std::string_view trailer;
  // What the commit needs besides the body (its body is left empty).
  StagedMessage meta;

  void StreamText(const std::function<void(std::string_view)>& out) const {
    if (spilled)
      stream_text(out);
    else
      out(kept);
  }
};

// Stores `m` (the inbound or the export buffer) in the slot's area. For
// BadArea the reason kludge is appended to m's kludge list.
WriteResult WriteMessage(MessageBase& base, SlotId slot, Message& m, const WriteOptions& opt);

// Bytes of files read ahead for a reader that goes through an area in
// order (the scan): messages that lie in them take no read of their own.
// A piece is kept for each of two files at most (a JAM area reads its
// headers and its texts from two), so that reading one file does not
// drop what was read ahead of the other. The reader that owns it drops it
// (Clear) before it or anyone else writes into the area; ReadMessage
// drops it before a commit of the area.
class FrameReadAhead {
 public:
  // The bytes [offset, offset + n) of `file`, or as many as it holds from
  // `offset`: from what was read ahead, else after one read of
  // kFrameReadAheadSpan bytes from `offset`.
  std::string_view Get(File& file, uint64_t offset, size_t n);
  void Clear() {
    for (Piece& p : pieces_) p = Piece();
  }

 private:
  static constexpr size_t kFrameReadAheadSpan = 65536;
  struct Piece {
    int fd = -1;  // the file it was read from; -1: none
    uint64_t at = 0;
    std::string bytes;
    bool short_read = false;  // the read reached the end of the file
    uint64_t used = 0;        // when it was last used
  };
  std::array<Piece, 2> pieces_;
  uint64_t clock_ = 0;
};

// What one read does besides loading the message.
struct ReadOptions {
  // The scan's rescan: messages are loaded whether scanned or not, and no
  // duplicate key is computed.
  bool rescan = false;
  // The purge reads for rewriting: every attribute bit is kept, and
  // nothing is marked scanned.
  bool purging = false;
  // Leave the kludges as stored: no AREA and TID lines in front (PURGE,
  // REBUILD, BAD).
  bool raw_control = false;
  // The caller marks the message scanned itself (MarkScanned), once the
  // copies it makes of it are safely on disk.
  bool leave_unmarked = false;
  // Where the reads of a reader that goes through the area in order are
  // taken from; none: each message is read on its own.
  FrameReadAhead* read_ahead = nullptr;
};

enum class ReadStatus {
  kNew,      // the scanned flag was clear
  kScanned,  // the message had been exported already
  kEmpty,    // an empty index slot
  kDamaged,  // wrong signature: reported, to be skipped
};
struct ReadResult {
  ReadStatus status = ReadStatus::kEmpty;
  bool loaded = false;  // the buffer holds the message
  bool local = false;   // the stored message carries the Local attribute
  // The stored control block (at most one read buffer of it).
  std::string control;
  // Where the message is kept in its area (for MarkScanned).
  uint32_t locator = 0;
};

// Reads the message at position `pos` (0-based) of the slot's area into
// `m`. Whether it is loaded depends on the area's links, the Local bit,
// the scanned flag and the run (LoadsMessage). Unless purging it is marked
// scanned (and a Local message Sent) on disk.
ReadResult ReadMessage(MessageBase& base, SlotId slot, uint32_t pos, Message& m,
                       const ReadOptions& opt);

// The steps of a read that every format shares.

// Whether a stored message is loaded: when the area has at least two
// links or the message is Local, and it is new or the scan rescans; every
// message in a run that rewrites or dumps areas.
bool LoadsMessage(const MessageBase& base, const AreaSlot& slot, const StoredHeader& h,
                  const ReadOptions& opt);
// The export buffer's header, names and saved addresses from the stored
// header (`now`: for a missing date string and arrival date). The
// attribute is the stored one for the control-line parser (it adds the
// TID line to a Local message); FinishRead applies the export mask.
void FillExportHeader(const AreaSlot& slot, Message& m, const StoredHeader& h, time_t now);
// A text that fits the read buffer, in memory: `text` (up to its first
// NUL) becomes the buffer's text; the control block and SEEN-BY and PATH
// are parsed.
void LoadTextInMemory(MessageBase& base, AreaSlot& slot, Message& m, const ReadOptions& opt,
                      std::string_view control, std::string_view text, ReadResult& result);
// A text longer than the read buffer: `read(at, buf, n)` gives the text
// bytes from `at` (fewer at its end; the text ends at its first NUL too),
// which go through the spill file in buffer-size pieces; the control
// block is parsed, SEEN-BY and PATH from the last piece.
void LoadTextSpilled(MessageBase& base, AreaSlot& slot, Message& m, const ReadOptions& opt,
                     std::string_view control, uint64_t length,
                     const std::function<size_t(uint64_t, char*, size_t)>& read,
                     ReadResult& result);
// The last steps of a read: the export mask of the attributes, the
// duplicate key, the saved scan word, and the result's locator.
void FinishRead(const MessageBase& base, Message& m, const StoredHeader& h, const ReadOptions& opt,
                ReadResult& result);

// Sets the scanned flag (and Sent on a Local message) of the messages at
// `locators` (ReadResult::locator) in the slot's area, then, when given,
// makes `high_water` the area's high-water mark; one flush for all. A
// locator where no message stands is passed over (the mark of a message
// that is gone).
void MarkScanned(MessageBase& base, SlotId slot, const std::vector<uint32_t>& locators,
                 const uint32_t* high_water);

// Reads only the header of the message at `pos` of the main slot's area
// into `out` (a date arrived of 0 becomes the current time, in memory
// only); nothing is written.
HeaderStatus ReadMessageHeaders(MessageBase& base, uint32_t pos, StoredHeader* out);

}  // namespace kv
