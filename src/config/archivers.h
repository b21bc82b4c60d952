#pragma once

// Archiver definitions (compress.cfg): how a bundle of each archiver is
// recognised (signature bytes at an offset) and the command lines that add
// a file to a bundle or extract one. Each definition becomes one archiver
// record in the archiver work file (.cfc), in the order of the End lines.
//
// Errors: a missing compress.cfg is fatal error 6, the archiver work file
// that cannot be created fatal error 2; a record that does not decode is a
// false result; unusable lines are skipped with a warning.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"
#include "run/run.h"

namespace kv {

// Field widths of the record (each text field keeps a NUL).
inline constexpr size_t kArchiverNameWidth = 10;      // at most 9 characters
inline constexpr size_t kArchiverExtWidth = 4;        // at most 3 characters
inline constexpr size_t kArchiverCommandWidth = 301;  // at most 300 characters
inline constexpr size_t kArchiverSignatureWidth = 10;
// The signature field holds the hexadecimal text of at most 10 digits,
// decoded into at most 5 bytes.
inline constexpr size_t kMaxSignatureDigits = 10;
inline constexpr size_t kMaxSignatureBytes = 5;

// Offsets of the encoded record.
inline constexpr size_t kArchiverNameOffset = 0;
inline constexpr size_t kArchiverExtOffset = kArchiverNameOffset + kArchiverNameWidth;
inline constexpr size_t kArchiverAddOffset = kArchiverExtOffset + kArchiverExtWidth;
inline constexpr size_t kArchiverExtractOffset = kArchiverAddOffset + kArchiverCommandWidth;
// The signature field: the decoded bytes, then at byte 5 their count, the
// rest zero.
inline constexpr size_t kArchiverSignatureOffset = kArchiverExtractOffset + kArchiverCommandWidth;
inline constexpr size_t kSignatureCountByte = kMaxSignatureBytes;
inline constexpr size_t kArchiverAddShellOffset =
    kArchiverSignatureOffset + kArchiverSignatureWidth;
inline constexpr size_t kArchiverExtractShellOffset = kArchiverAddShellOffset + 2;
inline constexpr size_t kArchiverSigOffsetOffset = kArchiverExtractShellOffset + 2;
inline constexpr size_t kArchiverRecordSize = kArchiverSigOffsetOffset + 4;  // 634

struct ArchiverRecord {
  std::string name;                // at most 9 characters
  std::string extension;           // at most 3 characters
  std::string add;                 // at most 300 characters
  std::string extract;             // at most 300 characters
  std::vector<uint8_t> signature;  // at most 5 bytes
  bool add_shell = false;          // the add program is a .cmd or .bat script
  bool extract_shell = false;
  // A non-negative offset counts from the start of the bundle; a negative
  // one from its end.
  int32_t signature_offset = 0;

  friend bool operator==(const ArchiverRecord&, const ArchiverRecord&) = default;
};

// Exactly kArchiverRecordSize bytes; text fields are cut to their widths
// and the signature to kMaxSignatureBytes.
std::vector<uint8_t> EncodeArchiverRecord(const ArchiverRecord& rec);
// Decodes one record from the front of `bytes`; false when the span is
// shorter than a record or the signature count is out of range.
bool DecodeArchiverRecord(std::span<const uint8_t> bytes, ArchiverRecord* rec);

// The signature bytes of a hexadecimal text: at most the first 10
// characters are used, taken two by two; a character that is not a
// hexadecimal digit counts as 0, and a last odd digit is the high half of
// its byte.
std::vector<uint8_t> DecodeSignatureHex(std::string_view hex);

// Reads the file named by Compress (resolved against the program
// directory; missing: fatal error 6) into the archiver work file, which is
// emptied first. Unknown keywords are reported on the screen. With `check`
// (CHECK) a file that cannot be read, an unknown keyword and a program of
// a command line for this system that is not there are problems reported
// into cfg.load_warnings, and nothing is fatal.
void ReadCompressCfg(RunIo io, Config& cfg, AreaStore& store, bool check = false);

// The archiver records of the work file, in order. A damaged record ends
// the list.
std::vector<ArchiverRecord> LoadArchivers(AreaStore& store);

}  // namespace kv
