#pragma once

// Rewriting of DOS-style area paths from the configuration (MapPath and
// SoftMapPath pairs), built on a small counted string whose positions count
// from 1.
//
// Errors: nothing here fails: a path without a mapping comes back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

// A mapped path holds at most this many characters.
inline constexpr size_t kMaxMappedPath = 255;

// Text with 1-based positions. Out-of-range positions give a NUL character
// or an empty string, never an error.
class CountedString {
 public:
  CountedString() = default;
  explicit CountedString(std::string_view text) : text_(text) {}
  // The first n characters of text (n cut to its length; negative n: none).
  CountedString(std::string_view text, int32_t n)
      : text_(text.substr(0, n < 0 ? 0 : static_cast<size_t>(n))) {}

  int32_t length() const { return static_cast<int32_t>(text_.size()); }
  const std::string& str() const { return text_; }

  // The character at a position, or 0 below 1 or beyond the length.
  char At(int32_t pos) const;

  // At most count characters from position start; empty when start is
  // below 1 or beyond the length.
  CountedString Substring(int32_t start, int32_t count) const;

  // The position of the first occurrence of needle, or 0. The first
  // character of the needle must match in letter case, the rest is compared
  // without regard to case. Only positions 1 .. length - needle length are
  // tried and the needle must be shorter than this string, so an occurrence
  // that ends at the last character is never found: MapPath pairs in use
  // were written for exactly that behaviour.
  int32_t FindNoCase(const CountedString& needle) const;

  void Append(const CountedString& other) { text_ += other.text_; }

  // Every backslash becomes "/".
  void Slashes();

 private:
  std::string text_;
};

// The MapPath/SoftMapPath table: pairs in definition order.
class PathMap {
 public:
  void AddPair(std::string_view from, std::string_view to) {
    pairs_.emplace_back(CountedString(from), CountedString(to));
  }
  size_t size() const { return pairs_.size(); }

  // The path rewritten with the first pair whose from text occurs in it
  // (first occurrence only, the replacement is not searched again), with
  // every backslash turned into "/", cut to kMaxMappedPath characters.
  std::string Map(std::string_view path) const;

 private:
  std::vector<std::pair<CountedString, CountedString>> pairs_;
};

}  // namespace kv
