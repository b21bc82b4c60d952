/*
 * Turns the archiver definitions of compress.cfg into fixed-size records in the archiver work file
 * and reads them back. ReadCompressCfg empties the work file, gathers one definition at a time and
 * appends its record at the End line; LoadArchivers later decodes the records in the same order.
 * LNX lines count as native, BSD, W32 and DOS lines as foreign, and a foreign command or signature
 * never replaces a native one. The store must be opened first, since opening it empties this work
 * file too.
 */
#include "config/archivers.h"

#include <algorithm>
#include <climits>

#include "config/line_reader.h"
#include "config/reader_state.h"
#include "run/bytes.h"
#include "run/text.h"

namespace kv {

std::vector<uint8_t> EncodeArchiverRecord(const ArchiverRecord& rec) {
  std::vector<uint8_t> out;
  out.reserve(kArchiverRecordSize);
  ByteWriter w(out);
  w.FixedString(rec.name, kArchiverNameWidth);
  w.FixedString(rec.extension, kArchiverExtWidth);
  w.FixedString(rec.add, kArchiverCommandWidth);
  w.FixedString(rec.extract, kArchiverCommandWidth);
  // The field takes 10 bytes: up to 5 signature bytes, zeros up to byte 5, the count there, then 4
  // zeros. The bytes 1F 8B are stored as 1F 8B 00 00 00 02 00 00 00 00.
  size_t count = std::min(rec.signature.size(), kMaxSignatureBytes);
  w.Bytes(std::span<const uint8_t>(rec.signature.data(), count));
  w.Zeros(kSignatureCountByte - count);
  w.U8(static_cast<uint8_t>(count));
  w.Zeros(kArchiverSignatureWidth - kSignatureCountByte - 1);
  w.U16(rec.add_shell ? 1 : 0);
  w.U16(rec.extract_shell ? 1 : 0);
  w.U32(static_cast<uint32_t>(rec.signature_offset));
  return out;
}

bool DecodeArchiverRecord(std::span<const uint8_t> bytes, ArchiverRecord* rec) {
  if (bytes.size() < kArchiverRecordSize) return false;
  ByteReader r(bytes.first(kArchiverRecordSize));
  ArchiverRecord out;
  out.name = r.FixedString(kArchiverNameWidth);
  out.extension = r.FixedString(kArchiverExtWidth);
  out.add = r.FixedString(kArchiverCommandWidth);
  out.extract = r.FixedString(kArchiverCommandWidth);
  std::span<const uint8_t> sig = r.Bytes(kArchiverSignatureWidth);
  out.add_shell = r.U16() != 0;
  out.extract_shell = r.U16() != 0;
  out.signature_offset = static_cast<int32_t>(r.U32());
  if (!r.ok()) return false;
  size_t count = sig[kSignatureCountByte];
  // A larger count would take the count byte and the padding for signature bytes. *rec is not
  // touched until this last check has passed.
  if (count > kMaxSignatureBytes) return false;
  out.signature.assign(sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(count));
  *rec = std::move(out);
  return true;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

enum class Key {
  kArchiver,
  kExtension,
  kIdent,
  kAdd,
  kExtract,
  kView,
  kEnd,
  kLnx,
  kBsd,
  kW32,
  kDos,
  kOs2,
  kNone,
};

// compress.cfg keywords are prefixes compared with letter case, tried in
// this order.
Key FindKey(std::string_view word) {
  static constexpr std::pair<std::string_view, Key> kKeys[] = {
      {"Archiver", Key::kArchiver}, {"Extension", Key::kExtension},
      {"Ident", Key::kIdent},       {"Add", Key::kAdd},
      {"Extract", Key::kExtract},   {"View", Key::kView},
      {"End", Key::kEnd},           {"LNX", Key::kLnx},
      {"BSD", Key::kBsd},           {"W32", Key::kW32},
      {"DOS", Key::kDos},           {"OS2", Key::kOs2},
  };
  // The first match wins and the word may run on, so "Extensions" is read as Extension. A new
  // keyword that begins with an existing one must stand before it in the table.
  for (const auto& [text, key] : kKeys)
    if (StartsWith(word, text)) return key;
  return Key::kNone;
}

bool IsSystemPrefix(Key k) {
  return k == Key::kLnx || k == Key::kBsd || k == Key::kW32 || k == Key::kDos;
}

// "offset" as a signed decimal number, capped to 32 bits.
int32_t ParseOffset(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // The cap is one above INT32_MAX so that -2147483648 still fits once the sign is put back; a
    // positive value is cut to 2147483647 below. Capping at each digit keeps the 64-bit product
    // from overflowing, however long the number is.
    v = std::min<int64_t>(v * 10 + (c - '0'), int64_t{INT32_MAX} + 1);
  }
  if (negative) return static_cast<int32_t>(-v);
  return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX));
}

// A program whose name has the extension .cmd or .bat is a script and runs
// through the shell. Only the first "." of the command counts, and only
// when it lies within the program name.
bool IsShellScript(std::string_view command) {
  size_t dot = command.find('.');
  if (dot == std::string_view::npos) return false;
  size_t blank = 0;
  while (blank < command.size() && !IsBlank(command[blank])) ++blank;
  // "pack.cmd a" has its dot at 4 and its first blank at 8, so the extension counts; in "pack a
  // x.bat" the dot at 8 belongs to an argument.
  if (dot >= blank) return false;
  std::string_view ext = command.substr(dot, 4);
  return ext == ".cmd" || ext == ".bat";
}

// One definition being read: the record and which commands native lines
// have set.
struct Definition {
  ArchiverRecord rec;
  bool native_add = false;
  bool native_extract = false;
};

void SetCommand(std::string_view command, bool foreign, std::string& field, bool& native_seen,
                bool& shell) {
  if (command.empty()) return;
  // A foreign line fills the field only until a native one has set it; a native line replaces
  // whatever is there. Among lines of the same kind the last one wins.
  if (foreign && native_seen) return;
  if (!foreign) native_seen = true;
  field = CutTo(command, kArchiverCommandWidth - 1);
  if (IsShellScript(field)) shell = true;  // never cleared within a definition
}

}  // namespace

std::vector<uint8_t> DecodeSignatureHex(std::string_view hex) {
  hex = hex.substr(0, kMaxSignatureDigits);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexValue(hex[i]);
    // For "1F8" the last byte has no second digit: low is 0 and the byte becomes 80, after 1F.
    int low = i + 1 < hex.size() ? HexValue(hex[i + 1]) : 0;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

void ReadCompressCfg(RunIo io, Config& cfg, AreaStore& store, bool check) {
  File& out = store.archivers();
  // Emptied before compress.cfg is opened, so that if the file is missing and the run goes on,
  // LoadArchivers finds no records left from earlier.
  out.Truncate(0);
  out.Seek(0);
  File in = OpenConfigPart(io, cfg, io.files.Resolve(cfg.compress), check);
  if (!in.is_open()) return;
  LineReader lr(in, kMainChunk, cfg.compress);
  Definition def;
  auto incorrect = [&](std::string_view word) { ReportUnknownKeyword(io, cfg, lr, word, check); };
  // CHECK: the program of a command line for this system must be there.
  auto program = [&](const std::string& command, bool foreign) {
    if (!check || foreign) return;
    const std::string name = command.substr(0, command.find_first_of(" \t"));
    if (name.empty() || name.find('%') != std::string::npos) return;
    if (io.files.FindProgram(name).empty())
      ReportConfigProblem(io, cfg, lr,
                          "archiver " + def.rec.name + ": program " + name + " not found");
  };
  while (lr.NextLine()) {
    std::string_view word = lr.NextWord();
    if (word.empty() && lr.at_eol()) continue;
    if (!word.empty() && word.front() == ';') continue;
    Key key = FindKey(word);
    bool foreign = false;
    if (IsSystemPrefix(key)) {
      foreign = key != Key::kLnx;
      std::string_view next = lr.NextWord();
      Key next_key = FindKey(next);
      // A prefix needs a keyword after it: one that stands alone or two in a row, as in "LNX BSD",
      // are reported and the line is dropped.
      if (next.empty() || IsSystemPrefix(next_key)) {
        incorrect(next.empty() ? word : next);
        continue;
      }
      word = next;
      key = next_key;
    }
    switch (key) {
      case Key::kArchiver: {
        std::string_view name = lr.NextWord();
        if (name.empty()) break;
        // Starting afresh discards what a definition without an End line had gathered, its native
        // marks included.
        def = Definition();
        def.rec.name = CutTo(name, kArchiverNameWidth - 1);
        break;
      }
      case Key::kExtension: {
        std::string_view ext = lr.NextWord();
        if (!ext.empty()) def.rec.extension = CutTo(ext, kArchiverExtWidth - 1);
        break;
      }
      case Key::kIdent: {
        std::string_view ident = lr.NextWord();
        if (ident.empty()) break;
        // Signatures have no native mark: a foreign line only fills an empty one, so the first
        // foreign signature stays until a native line replaces it.
        if (foreign && !def.rec.signature.empty()) break;
        size_t comma = ident.find(',');
        std::string_view hex;
        // The digits may follow the comma directly ("0,1F8B"), be the next word after it ("0,
        // 1F8B") or come without a comma ("0 1F8B").
        if (comma == std::string_view::npos || comma + 1 == ident.size())
          hex = lr.NextWord();
        else
          hex = ident.substr(comma + 1);
        // Without signature digits the line would make a signature that
        // matches every bundle: it is left out.
        if (hex.empty()) break;
        def.rec.signature_offset = ParseOffset(ident.substr(0, comma));
        def.rec.signature = DecodeSignatureHex(hex);
        break;
      }
      case Key::kAdd:
        SetCommand(lr.Rest(), foreign, def.rec.add, def.native_add, def.rec.add_shell);
        program(def.rec.add, foreign);
        break;
      case Key::kExtract:
        SetCommand(lr.Rest(), foreign, def.rec.extract, def.native_extract, def.rec.extract_shell);
        program(def.rec.extract, foreign);
        break;
      // View lines are accepted without effect, so that they are not reported as unknown.
      case Key::kView: break;
      case Key::kEnd: {
        std::vector<uint8_t> bytes = EncodeArchiverRecord(def.rec);
        out.SeekEnd();
        out.Write(bytes.data(), bytes.size());
        break;
      }
      default: incorrect(word); break;
    }
  }
}

std::vector<ArchiverRecord> LoadArchivers(AreaStore& store) {
  File& f = store.archivers();
  uint64_t length = f.Length();
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  size_t n = f.ReadAt(0, bytes.data(), bytes.size());
  bytes.resize(n);
  std::vector<ArchiverRecord> list;
  for (size_t pos = 0; pos + kArchiverRecordSize <= bytes.size(); pos += kArchiverRecordSize) {
    ArchiverRecord rec;
    if (!DecodeArchiverRecord(std::span<const uint8_t>(bytes).subspan(pos), &rec)) break;
    list.push_back(std::move(rec));
  }
  return list;
}

}  // namespace kv
