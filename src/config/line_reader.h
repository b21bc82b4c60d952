#pragma once

// The line reader shared by every text file the system reads: the
// configuration files, compress.cfg, route.cfg, the echo list, request
// texts, the posting file and templates.
//
// The file is read in chunks that always end at a line end (CR, LF or
// Ctrl-Z), so a line must be shorter than the chunk; a longer line is cut
// at the chunk size and its remainder skipped. Empty lines are skipped.
// Line numbers count line ends the same way for CR, LF and CR LF files.
//
// Errors: read errors are fatal (7); an overlong line or an unclosed quote
// is reported as a warning and the reader goes on.

#include <string>
#include <string_view>
#include <vector>

#include "run/files.h"

namespace kv {

inline constexpr size_t kMainChunk = 4096;   // configuration files
inline constexpr size_t kOtherChunk = 1024;  // files read while another is open

class LineReader {
 public:
  // `name` is the file name shown in warnings.
  LineReader(File& file, size_t chunk_size, std::string name);

  // Moves to the next non-empty line; false at the end of the file.
  bool NextLine();
  // The current line without its line end.
  std::string_view line() const { return line_; }
  // The number of the current line in the file, counting from 1.
  int line_number() const { return line_number_; }
  const std::string& name() const { return name_; }

  // The next blank-separated word of the line, with double-quote
  // handling; empty at the end of the line. A missing closing quote is
  // reported on the screen and the word runs to the line end.
  std::string_view NextWord();
  // True when the last word reached the end of the line.
  bool at_eol() const { return pos_ >= line_.size(); }
  // The rest of the line from the current position, leading blanks skipped.
  std::string_view Rest();
  // The position in the line (after the last word read).
  size_t pos() const { return pos_; }
  void set_pos(size_t pos) { pos_ = pos < line_.size() ? pos : line_.size(); }

  // Warnings are printed unless silenced (tests, quiet runs).
  void set_warnings(bool on) { warnings_ = on; }

 private:
  bool FillChunk();
  void SkipLineEnds(int* count);

  File& file_;
  size_t chunk_size_;
  std::string name_;
  std::vector<char> chunk_;
  size_t chunk_len_ = 0;
  size_t chunk_pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool after_cr_ = false;  // the last line end consumed was a CR
  int line_number_ = 1;
  int pending_ends_ = 0;
  std::string line_;
  size_t pos_ = 0;
  bool warnings_ = true;
};

// Splits a whole text into its words the way the line reader does
// (used where a value arrives as a string rather than a file).
std::vector<std::string> SplitWords(std::string_view text);

// One word of a line as LineReader::NextWord reads it, for callers that
// hold the line as text (the Echo Manager edits configuration lines in
// place): blanks are skipped from *pos, the word is returned (without the
// quotes of a quoted part) and *pos is left after it. `begin` receives
// where the word starts in the line, its opening quote included;
// `unclosed` is set when a quote is not closed (the word then runs to the
// line end). Empty at the end of the line.
std::string_view ScanWord(std::string_view line, size_t* pos, size_t* begin = nullptr,
                          bool* unclosed = nullptr);

}  // namespace kv
