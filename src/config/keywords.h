#pragma once

// The keywords of the main configuration file and the reader that applies
// them.
//
// The table holds the 180 keywords in their fixed order. A word names a
// keyword when it has the same length and equals it without regard to
// letter case; no two keywords have one name. An area keyword names the
// type of the areas it defines (NetArea 0 ... LocalArea 4, DeletedArea 9,
// DefaultArea the template type 66). The table is checked when it is
// compiled: its count, its names, and one area keyword per type.
//
// Each entry is {name, value form, target, limit, handler, range, area
// type}: simple keywords store their value through the target (a member of
// Config) by the rules of their value form; keywords with more to do have a
// handler, which may use the same value readers. Numbers are kept within
// the entry's range.
//
// Errors: a missing file is fatal error 6; other bad lines are reported and reading goes on.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"
#include "config/line_reader.h"
#include "config/numbers.h"
#include "config/reader_state.h"

namespace kv {

enum class ValueForm : uint8_t {
  kFlag,       // no value: the keyword alone sets it
  kNumber,     // leading decimal digits of the next word; none give 0
  kSize,       // a number; K or k right after the digits multiplies by 1024
  kWord,       // the next word, cut to the limit
  kFile,       // a word resolved against the program directory
  kDirectory,  // a word with "/" appended when missing
  kCharacter,  // the first character of the next word
  kAddress,    // the next word as an FTN address
  kChoice,     // the next word compared with fixed words (by the handler)
  kText,       // a quoted word or the rest of the line, cut to the limit
  kLine,       // a whole line of its own syntax (area, link, gate ...)
  kNone,       // accepted without a value or effect
};

// The area type of a keyword that defines no areas.
inline constexpr int16_t kNoAreaType = -1;

using KeywordTarget = std::variant<std::monostate, bool Config::*, char Config::*,
                                   uint16_t Config::*, uint32_t Config::*, std::string Config::*>;

struct Keyword;
using KeywordHandler = void (*)(ConfigReader& r, LineReader& lr, const Keyword& kw);

struct Keyword {
  std::string_view name;
  ValueForm form;
  KeywordTarget target;
  // Word forms: the most characters kept (0: no limit). Some handlers use
  // it to tell the keywords they serve apart.
  uint32_t limit = 0;
  // When set, the handler reads the values and acts; it may call
  // StoreKeywordValue for the plain part of its work.
  KeywordHandler handler = nullptr;
  // Numbers: the values kept and what becomes of the others. A number
  // outside it is reported with the file and line.
  NumberRange range{};
  // Area keywords: the type of the areas their lines define.
  int16_t area_type = kNoAreaType;
};

inline constexpr size_t kKeywordCount = 180;
// The area types keep the numbers of the historical table, where an area
// keyword's position less this was its type (DeletedArea, added later
// further down, excepted).
inline constexpr int kAreaKeywordBase = 16;

// AreaBuffer and Buffers are brought into these ranges after the whole
// configuration has been read; their lines only report a value outside.
inline constexpr NumberRange kAreaBufferRange{1, 8, OutOfRange::kFallback, 8};
inline constexpr NumberRange kBuffersRange{2048, 64000};

// The whole table, in its fixed order.
std::span<const Keyword> KeywordTable();
// The position of the keyword that `word` names, or -1.
int FindKeyword(std::string_view word);
// The keyword of an area type ("EchoArea", "DeletedArea", "DefaultArea" ...).
std::string_view AreaKeywordName(int16_t type);

// Reads the keyword's value by its form and stores it in its target.
void StoreKeywordValue(ConfigReader& r, LineReader& lr, const Keyword& kw);

// Reads one configuration file: `name` is resolved against the program
// directory and must exist (fatal error 6 naming the resolved file).
// Level 0 is the main file, level 1 an included file (which may not
// include further files). Unknown keywords are reported on the screen and
// their lines skipped.
void ReadConfigFile(ConfigReader& r, const std::string& name, int level);

}  // namespace kv
