/*
 * Checks that ForEachTextChunk hands out a message's whole text in order, whether it lies in
 * memory or in a spill file. Joined glues the chunks together again, so the tests compare one
 * string whatever the chunk size. The SysIo beneath can be replaced, which lets a test count opens
 * and inject errors.
 */
#include "msgbase/message_text.h"

#include <gtest/gtest.h>

#include <string>

#include "run/fatal.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::TempDir;
using test::WriteFile;

std::string Joined(const Message& m, size_t chunk, SysIo& io = RealSysIo()) {
  Files files(io);
  std::string text;
  ForEachTextChunk(files, m, chunk, [&](std::string_view s) { text.append(s); });
  return text;
}

TEST(MessageTextFile, SpilledTextIsReadFromItsWorkFile) {
  TempDir d;
  const std::string names = std::string("To") + '\0' + "From" + '\0' + "Subj" + '\0';
  const std::string text = "one\rtwo\r" + std::string(500, 'L') + "\rSEEN-BY: 5020/1\r";
  WriteFile(d / "temppkt.$$$", names + text);
  Message m;
  m.spilled = true;
  m.spill_path = d / "temppkt.$$$";
  // The three names take 3 + 5 + 5 = 13 bytes; a read from 0 would return them ahead of the text.
  m.spill_offset = names.size();
  m.text_length = text.size();
  // The text has 525 bytes: exactly 75 times 7, 8 times 64 with 13 left over, and less than one
  // chunk of 4096.
  for (size_t chunk : {7u, 64u, 4096u}) EXPECT_EQ(Joined(m, chunk), text) << "chunk " << chunk;

  m.text_length = 1000;
  EXPECT_EQ(Joined(m, 64), text) << "a file shorter than the recorded length stops at its end";
}

TEST(MessageTextFile, TextInMemoryOpensNoFile) {
  Message m;
  m.text = "Hello\r";
  m.spill_path = "/nonexistent/temppkt.$$$";  // the buffer's work file, not in use
  test::FaultIo io;
  EXPECT_EQ(Joined(m, 64, io), "Hello\r");
  EXPECT_EQ(io.calls(test::Op::kOpen), 0);
}

TEST(MessageTextFile, MissingOrUnreadableSpillFileIsFatal) {
  TempDir d;
  WriteFile(d / "temppkt.$$$", "one\rtwo\r");
  struct Case {
    const char* name;
    const char* file;
    test::Op failing;
  } cases[] = {
      {"missing", "gone.$$$", test::Op::kSleep},  // no call fails
      {"open fails", "temppkt.$$$", test::Op::kOpen},
      {"read fails", "temppkt.$$$", test::Op::kRead},
  };
  for (const Case& c : cases) {
    Message m;
    m.spilled = true;
    m.spill_path = d / c.file;
    m.text_length = 10;
    test::FaultIo io;
    io.FailAlways(c.failing, EIO);
    try {
      Joined(m, 10, io);
      // Unlike FAIL, this does not return, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no fatal error";
    } catch (const Fatal& f) {
      EXPECT_EQ(f.code(), FatalCode::kReadWrite) << c.name;
      EXPECT_EQ(f.arg(), m.spill_path) << c.name;
    }
    // A failed open counts too, so one is expected in every case and a second attempt would show.
    EXPECT_EQ(io.calls(test::Op::kOpen), 1) << c.name << ": read through the given Files";
  }
}

}  // namespace
}  // namespace kv
