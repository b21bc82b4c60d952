#pragma once

// Little-endian encoding helpers and bounds-checked cursors over byte spans.
// Every on-disk record (packets, Squish files, *.msg, dupe rings, the
// configuration work files) is encoded and decoded field by field through
// these, never by overlaying a struct on file bytes.
//
// Errors: reads past the end of a span are a false result of the bounded
// reader, never an exception.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/address.h"
#include "run/text.h"

namespace kv {

inline void EncodeU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void EncodeU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint16_t DecodeU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t DecodeU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads fields in order from a byte span. A read past the end yields zeros
// and clears ok(); callers check ok() once after decoding a record.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  void Seek(size_t pos) {
    if (pos > data_.size())
      ok_ = false;
    else
      pos_ = pos;
  }
  void Skip(size_t n) { Seek(pos_ + n); }

  uint8_t U8() {
    if (!Need(1)) return 0;
    return data_[pos_++];
  }
  uint16_t U16() {
    if (!Need(2)) return 0;
    uint16_t v = DecodeU16(data_.data() + pos_);
    pos_ += 2;
    return v;
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = DecodeU32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  // A fixed-width text field: the characters up to the first NUL, or the
  // whole field when it holds no NUL.
  std::string FixedString(size_t width) {
    if (!Need(width)) return {};
    const char* p = reinterpret_cast<const char*>(data_.data() + pos_);
    size_t n = 0;
    while (n < width && p[n] != '\0') ++n;
    pos_ += width;
    return std::string(p, n);
  }
  // Four u16 words: zone, net, node, point.
  FtnAddress Address() {
    FtnAddress a;
    a.zone = U16();
    a.net = U16();
    a.node = U16();
    a.point = U16();
    return a;
  }
  std::span<const uint8_t> Bytes(size_t n) {
    if (!Need(n)) return {};
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  bool Need(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Writes the text into a field of exactly `width` bytes at `at`: the text
// is cut so that at least one NUL remains when `terminate` is set, and the
// rest of the field is zero.
inline void EncodeFixedString(uint8_t* at, std::string_view s, size_t width, bool terminate) {
  const size_t limit = terminate && width > 0 ? width - 1 : width;
  const size_t n = s.size() < limit ? s.size() : limit;
  std::copy_n(s.data(), n, at);
  std::fill_n(at + n, width - n, uint8_t{0});
}

// Writes fields in order into a record of known size whose room is there
// already: one allocation check for the record instead of one per field.
class FieldWriter {
 public:
  explicit FieldWriter(uint8_t* at) : at_(at) {}

  void U16(uint16_t v) {
    EncodeU16(at_, v);
    at_ += 2;
  }
  void U32(uint32_t v) {
    EncodeU32(at_, v);
    at_ += 4;
  }
  void FixedString(std::string_view s, size_t width, bool terminate = true) {
    EncodeFixedString(at_, s, width, terminate);
    at_ += width;
  }
  void Address(const FtnAddress& a) {
    U16(a.zone);
    U16(a.net);
    U16(a.node);
    U16(a.point);
  }
  const uint8_t* end() const { return at_; }

 private:
  uint8_t* at_;
};

// Appends fields in order to a byte vector.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    uint8_t b[2];
    EncodeU16(b, v);
    out_.insert(out_.end(), b, b + 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    EncodeU32(b, v);
    out_.insert(out_.end(), b, b + 4);
  }
  // Writes text into a field of exactly `width` bytes: the text is cut so
  // that at least one NUL remains when `terminate` is set, and the rest of
  // the field is zero.
  void FixedString(std::string_view s, size_t width, bool terminate = true) {
    const size_t at = out_.size();
    out_.resize(at + width);
    EncodeFixedString(out_.data() + at, s, width, terminate);
  }
  void Address(const FtnAddress& a) {
    U16(a.zone);
    U16(a.net);
    U16(a.node);
    U16(a.point);
  }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  size_t size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

// The checks and the encoding every fixed-size record's codec shares.

// True when `in` holds the `need` bytes of a record; otherwise false, and
// the error text (when asked for) names the record and both lengths.
inline bool HaveBytes(std::span<const uint8_t> in, size_t need, const char* record,
                      std::string* error) {
  if (in.size() >= need) return true;
  if (error) *error = Format("%s: length %zu, need %zu", record, in.size(), need);
  return false;
}

// The bytes of a record with an EncodeTo and an encoded size.
template <typename Record>
std::vector<uint8_t> EncodeRecord(const Record& rec) {
  std::vector<uint8_t> out;
  out.reserve(Record::kEncodedSize);
  rec.EncodeTo(out);
  return out;
}

}  // namespace kv
