/*
 * Appends one short message to a Squish or JAM base with plain system calls, playing a second
 * program that shares the base. EditorAppendIn picks the format; each append opens the base's
 * files and does its work inside UnderEditorLock, which takes the lock, calls the test's hook and
 * then runs the update. The base header is read under the lock and written back last, after the
 * message and its index record. The result is false when a file cannot be opened, the lock is
 * refused or the base header cannot be read.
 */
#include "support/editor_append.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "ftn/message.h"
#include "msgbase/jam_format.h"
#include "msgbase/squish_format.h"

namespace kv::test {
namespace {

constexpr char kEditorText[] = "Written in an editor.\r";

// Runs `update` under the write lock on byte 0 of `fd`, as a message
// editor does; false when the lock cannot be taken or the update fails.
bool UnderEditorLock(int fd, const std::function<void()>& while_locked,
                     const std::function<bool()>& update) {
  // Zero-initialised, so l_start is 0 and the lock covers just the first byte. F_SETLKW waits for
  // a holder to let go. Such locks belong to the process: they hold off other processes, not
  // another descriptor in this one.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  if (::fcntl(fd, F_SETLKW, &fl) != 0) return false;
  // The hook runs with the lock held and nothing read or written yet; an empty function is
  // skipped.
  if (while_locked) while_locked();
  const bool ok = update();
  fl.l_type = F_UNLCK;
  ::fcntl(fd, F_SETLK, &fl);
  return ok;
}

}  // namespace

bool EditorAppend(const std::string& base_path, const std::string& subject,
                  const std::function<void()>& while_locked) {
  const int sqd = ::open((base_path + ".sqd").c_str(), O_RDWR);
  const int sqi = ::open((base_path + ".sqi").c_str(), O_RDWR);
  const bool ok =
      sqd >= 0 && sqi >= 0 && UnderEditorLock(sqd, while_locked, [&] {
        std::vector<uint8_t> head(SquishBaseHeader::kEncodedSize);
        SquishBaseHeader h;
        // A short read or a header that does not decode ends the update before anything is
        // written.
        if (::pread(sqd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
            !h.DecodeFrom(head))
          return false;
        SquishMessageHeader mh;
        mh.attributes = kAttrLocal;
        mh.from = "Sysop";
        mh.to = "All";
        mh.subject = subject;
        std::vector<uint8_t> body = mh.Encode();
        // One NUL as the control part, which control_length below counts, then the 22 characters
        // of text and a closing NUL: 24 bytes after the message header. The first NUL is built
        // with a count because a "\0" literal would convert to an empty string.
        const std::string rest = std::string(1, '\0') + kEditorText + '\0';
        body.insert(body.end(), rest.begin(), rest.end());
        SquishFrameHeader fh;
        fh.prev_frame = h.last_frame;
        fh.frame_length = static_cast<uint32_t>(body.size());
        fh.message_length = fh.frame_length;
        fh.control_length = 1;
        std::vector<uint8_t> frame = fh.Encode();
        frame.insert(frame.end(), body.begin(), body.end());
        // The frame goes where the base header says the data ends, which need not be the size of
        // the file.
        const uint32_t at = h.end_of_file;
        ::pwrite(sqd, frame.data(), frame.size(), at);
        // The old last frame is read, changed and written back so that its other fields survive.
        // In an empty base there is none, and the new frame becomes the first as well.
        if (h.last_frame != 0) {
          std::vector<uint8_t> last(SquishFrameHeader::kEncodedSize);
          SquishFrameHeader lh;
          ::pread(sqd, last.data(), last.size(), h.last_frame);
          lh.DecodeFrom(last);
          lh.next_frame = at;
          last = lh.Encode();
          ::pwrite(sqd, last.data(), last.size(), h.last_frame);
        } else {
          h.first_frame = at;
        }
        // Uses the count and the unique id from before the increments below: with 3 messages
        // stored, the 12-byte record goes to offset 36.
        std::vector<uint8_t> rec =
            SquishIndexRecord{at, h.next_unique_id, SquishNameHash("All")}.Encode();
        ::pwrite(sqi, rec.data(), rec.size(), off_t{h.message_count} * 12);
        ::usleep(3000);  // the editor takes its time
        // Until the header is rewritten it still describes the base without the new message,
        // although the frame and index record are in place; the lock covers that gap.
        ++h.message_count;
        ++h.highest_message;
        ++h.next_unique_id;
        h.last_frame = at;
        h.end_of_file = at + static_cast<uint32_t>(frame.size());
        head = h.Encode();
        ::pwrite(sqd, head.data(), head.size(), 0);
        return true;
      });
  if (sqd >= 0) ::close(sqd);
  if (sqi >= 0) ::close(sqi);
  return ok;
}

bool JamEditorAppend(const std::string& base_path, const std::string& subject,
                     const std::function<void()>& while_locked) {
  const int jhr = ::open((base_path + ".jhr").c_str(), O_RDWR);
  const int jdt = ::open((base_path + ".jdt").c_str(), O_RDWR);
  const int jdx = ::open((base_path + ".jdx").c_str(), O_RDWR);
  const bool ok =
      jhr >= 0 && jdt >= 0 && jdx >= 0 && UnderEditorLock(jhr, while_locked, [&] {
        std::vector<uint8_t> fixed(JamBaseHeader::kEncodedSize);
        JamBaseHeader base;
        if (::pread(jhr, fixed.data(), fixed.size(), 0) != static_cast<ssize_t>(fixed.size()) ||
            !base.DecodeFrom(fixed))
          return false;
        // Here the ends of the files give the places to write.
        const off_t hdr_at = ::lseek(jhr, 0, SEEK_END);
        const off_t txt_at = ::lseek(jdt, 0, SEEK_END);
        // Index records are 8 bytes, so a .jdx of 40 bytes holds 5; with base_msg_num 1 the new
        // message gets number 6. Index slots are counted and not active_msgs, which can be lower
        // once messages are deleted.
        const off_t records = ::lseek(jdx, 0, SEEK_END) / 8;
        const std::string text = kEditorText;
        JamMessageHeader h;
        h.message_number = base.base_msg_num + static_cast<uint32_t>(records);
        h.attribute = kJamMsgLocal | kJamMsgTypeEcho;
        h.txt_offset = static_cast<uint32_t>(txt_at);
        h.txt_len = static_cast<uint32_t>(text.size());
        h.subfields = {{JamSubfieldId::kSenderName, 0, "Sysop"},
                       {JamSubfieldId::kReceiverName, 0, "All"},
                       {JamSubfieldId::kSubject, 0, subject}};
        const std::vector<uint8_t> header = h.Encode();
        ::pwrite(jdt, text.data(), text.size(), txt_at);
        ::pwrite(jhr, header.data(), header.size(), hdr_at);
        // The index leads to the header through hdr_at, and the header leads to the text through
        // txt_offset, so both offsets must be taken before the files grow.
        const std::vector<uint8_t> rec =
            JamIndexRecord{JamCrc32("All"), static_cast<uint32_t>(hdr_at)}.Encode();
        ::pwrite(jdx, rec.data(), rec.size(), records * 8);
        ::usleep(3000);  // the editor takes its time
        ++base.active_msgs;
        // Raised with each change so that other programs can notice that the base was modified.
        ++base.mod_counter;
        fixed = base.Encode();
        ::pwrite(jhr, fixed.data(), fixed.size(), 0);
        return true;
      });
  // Also reached when only some of the files could be opened; those that failed are skipped.
  for (int fd : {jhr, jdt, jdx})
    if (fd >= 0) ::close(fd);
  return ok;
}

bool EditorAppendIn(AreaFormat format, const std::string& base_path, const std::string& subject,
                    const std::function<void()>& while_locked) {
  return format == AreaFormat::kJam ? JamEditorAppend(base_path, subject, while_locked)
                                    : EditorAppend(base_path, subject, while_locked);
}

}  // namespace kv::test
