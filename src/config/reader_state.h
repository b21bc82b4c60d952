#pragma once

// The state shared by the keyword handlers while the configuration files
// are read, and the warnings about lines the reader cannot use as they
// stand.
//
// Errors: nothing here ends the run; bad lines are shown and kept in Config::load_warnings.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"
#include "config/line_reader.h"
#include "config/numbers.h"
#include "run/files.h"
#include "run/run.h"

namespace kv {

// Where an area tag was first defined.
struct TagPlace {
  std::string file;
  int line = 0;
};

// What CHECK notes while the configuration is read, for the tests that
// need the whole of it (a link is defined by a Link line that may come
// after the area lines that name it).
struct CheckPlaces {
  struct Area {
    TagPlace at;
    std::string tag, path;
    int16_t type = 0;
    bool passthrough = false;
    AreaFormat format = AreaFormat::kSquish;
    AddressList links;
  };
  struct Address {
    TagPlace at;
    FtnAddress address;
  };
  std::vector<Area> areas;
  std::vector<Address> addresses;
};

// What the keyword handlers work with while the configuration files are
// read: the run's files and screen, the address parser that every address
// word goes through (its default address moves with Address lines), and
// whether -8 asks for eight-character base names.
struct ConfigReader {
  RunIo io;
  AddressParser& addresses;
  bool eight_char_names = false;
  Config& cfg;
  AreaStore& store;
  // The MakeAreaList file while one is open, and its template.
  File area_list;
  // 0 while the main file is read, 1 inside an included file.
  int level = 0;
  // The tags of the areas stored so far, in lower case.
  std::map<std::string, TagPlace> area_tags{};
  // Set for CHECK: nothing is written (no area list), an include that
  // cannot be read is a problem to report, and the places are noted.
  CheckPlaces* check = nullptr;
};

// A problem of the configuration: `text` is shown on the screen at once
// (also with -q, like the other messages of the reader) and kept in
// Config::load_warnings, which the run writes to the log once it is open.
void ReportConfigProblem(RunIo io, Config& cfg, std::string text);
// The same for the current line of `lr`, as "??? <file> line <n>: <what>".
void ReportConfigProblem(RunIo io, Config& cfg, const LineReader& lr, std::string_view what);
// Opens compress.cfg or route.cfg: a missing file is fatal error 6 in a
// run; CHECK reports a file it cannot read as a problem and gets a closed
// handle.
File OpenConfigPart(RunIo io, Config& cfg, const std::string& path, bool check);
// A word that is no keyword at the start of a line of `lr`: shown as
// "Incorrect keyword ..." in a run, reported as a problem by CHECK.
void ReportUnknownKeyword(RunIo io, Config& cfg, const LineReader& lr, std::string_view word,
                          bool check);
// A line the reader cannot use as it stands (ReportConfigProblem).
void ReportConfigLine(ConfigReader& r, std::string text);
// The same for the current line of `lr`, as "??? <file> line <n>: <what>".
void WarnConfigLine(ConfigReader& r, const LineReader& lr, std::string_view what);

// Reads the numbers of one line, reporting each that is not a number
// within its range with `item` (keyword and name, "Link 2:5020/1") in
// front of the word as written.
class LineNumbers {
 public:
  LineNumbers(ConfigReader& r, const LineReader& lr, std::string item)
      : r_(r), lr_(lr), item_(std::move(item)) {}
  // `word` is the whole word as written, `number` the part of it that
  // holds the number.
  CheckedNumber Check(std::string_view word, std::string_view number, const NumberRange& range,
                      NumberUnit unit = NumberUnit::kPlain);
  // The value to use; empty when the range ignores it.
  std::optional<uint32_t> Read(std::string_view word, std::string_view number,
                               const NumberRange& range, NumberUnit unit = NumberUnit::kPlain) {
    return Check(word, number, range, unit).value;
  }

 private:
  ConfigReader& r_;
  const LineReader& lr_;
  std::string item_;
};

// Area lines (NetArea, EchoArea, BadArea, DupeArea, LocalArea, DeletedArea
// and the DefaultArea template): the words after the keyword.
void ReadAreaLine(ConfigReader& r, LineReader& lr, int16_t type);
// Link and LinkManager lines.
void ReadLinkLine(ConfigReader& r, LineReader& lr, bool manager);
// Address, AreaAlias, GroupName and MakeAreaList lines.
void ReadAddressLine(ConfigReader& r, LineReader& lr);
void ReadAreaAliasLine(ConfigReader& r, LineReader& lr);
void ReadGroupNameLine(ConfigReader& r, LineReader& lr);
void ReadMakeAreaListLine(ConfigReader& r, LineReader& lr);

// One line of the area list file for an area, from the MakeAreaList
// template (without the line end). `keyword_type` is the type of the area
// keyword (NetArea, EchoArea, other).
std::string AreaListLine(const Config& cfg, const AreaRecord& a, std::string_view description);

// True for the letters of a link word's marks (X, Y, Z in either case).
bool IsLinkMarkLetter(char c);
// The marks of a link word "-x...", "-y...", "-z..." (up to three letters:
// X read-only, Y passive, Z all three) set in `link`; returns where the
// address starts in the word.
size_t ReadLinkMarks(std::string_view word, AddressEntry& link);

// The normal form of a link line, as the Echo Manager writes it back.
std::string LinkLineNormalForm(const LinkRecord& link);

}  // namespace kv
