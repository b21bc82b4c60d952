#include "config/line_reader.h"

#include <cstdio>

#include "run/text.h"

namespace kv {
namespace {

bool IsLineEnd(char c) { return c == '\r' || c == '\n' || c == '\x1a'; }

}  // namespace

LineReader::LineReader(File& file, size_t chunk_size, std::string name)
    : file_(file), chunk_size_(chunk_size), name_(std::move(name)), chunk_(chunk_size) {}

bool LineReader::FillChunk() {
  if (eof_) return false;
  size_t n = file_.Read(chunk_.data(), chunk_size_);
  chunk_pos_ = 0;
  chunk_len_ = n;
  if (n < chunk_size_) {
    eof_ = true;
    return n > 0;
  }
  // End the chunk at its last line end and read the rest again next time.
  size_t end = n;
  while (end > 0 && !IsLineEnd(chunk_[end - 1])) --end;
  if (end == 0) return true;  // a line longer than the chunk: NextLine cuts it
  file_.Seek(static_cast<int64_t>(end) - static_cast<int64_t>(n), SEEK_CUR);
  chunk_len_ = end;
  return true;
}

// A CR LF pair counts as one line end, also when a chunk ends between
// the CR and the LF: the CR is remembered across the chunk boundary.
void LineReader::SkipLineEnds(int* count) {
  while (chunk_pos_ < chunk_len_ && IsLineEnd(chunk_[chunk_pos_])) {
    char c = chunk_[chunk_pos_++];
    if (c == '\n' && after_cr_) {
      after_cr_ = false;
      continue;
    }
    after_cr_ = c == '\r';
    ++*count;
  }
}

bool LineReader::NextLine() {
  line_number_ += pending_ends_;
  pending_ends_ = 0;
  for (;;) {
    if (chunk_pos_ >= chunk_len_) {
      if (!FillChunk()) return false;
      started_ = true;
    }
    // Count and skip the line ends in front of the line.
    SkipLineEnds(&line_number_);
    if (chunk_pos_ >= chunk_len_) continue;
    after_cr_ = false;
    size_t start = chunk_pos_;
    while (chunk_pos_ < chunk_len_ && !IsLineEnd(chunk_[chunk_pos_])) ++chunk_pos_;
    line_.assign(chunk_.data() + start, chunk_pos_ - start);
    if (chunk_pos_ >= chunk_len_ && !eof_) {
      // The line filled the whole chunk: skip its remainder.
      for (;;) {
        if (!FillChunk()) break;
        while (chunk_pos_ < chunk_len_ && !IsLineEnd(chunk_[chunk_pos_])) ++chunk_pos_;
        if (chunk_pos_ < chunk_len_ || eof_) break;
      }
    }
    // The line ends that follow belong to this line's count.
    SkipLineEnds(&pending_ends_);
    pos_ = 0;
    return true;
  }
}

std::string_view ScanWord(std::string_view l, size_t* pos, size_t* begin, bool* unclosed) {
  size_t p = *pos;
  if (unclosed != nullptr) *unclosed = false;
  while (p < l.size() && IsBlank(l[p])) ++p;
  if (begin != nullptr) *begin = p;
  if (p >= l.size()) {
    *pos = p;
    return {};
  }
  size_t start = p;
  bool semicolon = false;
  while (p < l.size() && !IsBlank(l[p])) {
    char c = l[p];
    if (c == ';') semicolon = true;
    if (c == '"' && !semicolon) {
      size_t word_start = (p == start) ? p + 1 : start;
      size_t close = l.find('"', p + 1);
      if (close == std::string_view::npos) {
        if (unclosed != nullptr) *unclosed = true;
        *pos = l.size();
        return l.substr(word_start);
      }
      *pos = close + 1;
      return l.substr(word_start, close - word_start);
    }
    ++p;
  }
  *pos = p;
  return l.substr(start, p - start);
}

std::string_view LineReader::NextWord() {
  bool unclosed = false;
  std::string_view word = ScanWord(line_, &pos_, nullptr, &unclosed);
  if (unclosed && warnings_) {
    std::printf("\r\nWARNING! Unclosed parenthesis in %s (line %d)\r\n", name_.c_str(),
                line_number_);
    std::printf("Erroneous line is:\r\n%s\r\n", line_.c_str());
  }
  return word;
}

std::string_view LineReader::Rest() {
  std::string_view l = line_;
  while (pos_ < l.size() && IsBlank(l[pos_])) ++pos_;
  return l.substr(pos_);
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t s = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > s) words.emplace_back(text.substr(s, i - s));
  }
  return words;
}

}  // namespace kv
