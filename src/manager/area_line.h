#pragma once

// Area lines of the configuration as the Echo Manager edits them. A
// subscription change touches only the links of an EchoArea line: every
// other word stays as the sysop wrote it, and the links are written again
// after them, nearest first, each relative to the one before (the way
// AutoCreate writes them), with their read-only, passive and locked marks.
// Orphaned areas become DeletedArea lines with the date, and such lines
// come back as EchoArea lines.
//
// Words are read as the configuration reader reads them, and addresses the
// same way (a running default that starts at the main address), so that
// the next run reads back exactly the links written here.
//
// Errors: nothing here fails; a line without tag gives an empty tag, a
// date that does not read is nullopt.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "run/address.h"

namespace kv {

struct AreaLine {
  size_t keyword_end = 0;  // position after the keyword
  std::string date;        // DeletedArea: the date word
  std::string tag;
  size_t tag_begin = 0;  // where the tag starts in the line
  std::string path;
  AddressList links;         // in line order, marks collected
  FtnAddress home;           // the area address (-p), else the main address
  bool passthrough = false;  // -0
  char group = 0;            // -$G, 0 when the line gives none
  // The line with every link word and the blanks before it taken out.
  std::string without_links;
};

// Reads an EchoArea line, or a DeletedArea line when `deleted`.
AreaLine ParseAreaLine(std::string_view line, const FtnAddress& main_address, bool deleted);

// The line with `links` in place of its own (without line end).
std::string AreaLineWithLinks(const AreaLine& area, const AddressList& links);

// The DeletedArea line of an EchoArea line (without line end):
// "DeletedArea ", the date of `now` as " yyyymmdd ", then the EchoArea
// line from the second character after its keyword.
std::string DeletedAreaLine(std::string_view echo_line, size_t keyword_end, time_t now);
// The EchoArea line that brings a DeletedArea line back: "EchoArea   "
// and the DeletedArea line from its tag on.
std::string RestoredAreaLine(std::string_view deleted_line, size_t tag_begin);

// Whole days from local midnight of the date `word` begins with (four
// digits of year, two of month, two of day) to `now`, rounded down;
// negative for a date to come. Nothing when the word holds no such date.
std::optional<long> DeletedAreaAge(std::string_view word, time_t now);

}  // namespace kv
