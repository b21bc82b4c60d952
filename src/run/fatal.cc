/*
 * Raises fatal errors as exceptions and gives each code its message and exit value. RaiseFatal
 * throws a Fatal carrying the code, argument, OS error and source location; FatalMessage and
 * FatalExitValue each look a code up in one constant table. A row's argument kind selects the
 * values passed to its printf format, so the two must be changed together.
 */
#include "run/fatal.h"

#include <array>
#include <cstdio>

namespace kv {

namespace {

// What goes into a message besides its fixed text.
enum class Argument { kNone, kName, kOsError };

struct FatalEntry {
  FatalCode code;
  int exit_value;  // the process exits with its low 8 bits
  Argument argument;
  const char* message;  // a printf format with at most one conversion; "" for none
};

// Every fatal condition: its exit value and its message, in code order.
constexpr std::array<FatalEntry, 16> kFatalTable = {{
    {FatalCode::kNone, 0, Argument::kNone, ""},
    {FatalCode::kMemory, -1, Argument::kNone, "!!! Memory allocation error"},
    {FatalCode::kOpenCreate, -1, Argument::kName, "!!! File %s open/create error, OS error %d"},
    {FatalCode::kSpawn, -2, Argument::kNone,
     "!!! SPAWN error - not enough resources for run external progpam"},
    {FatalCode::kInternal, -3, Argument::kOsError, "!!! Internal program error, OS error %d"},
    {FatalCode::kUnknownArea, 11, Argument::kName, "!!! Unknown area name %s"},
    {FatalCode::kMissingFile, 10, Argument::kName, "!!! Can't find file %s"},
    {FatalCode::kReadWrite, -1, Argument::kOsError, "!!! Read/write error, OS error %d"},
    {FatalCode::kNoBadArea, 11, Argument::kNone, "!!! Can't find BadArea"},
    {FatalCode::kNoDupeArea, 11, Argument::kNone, "!!! Can't find DupeArea"},
    {FatalCode::kUsage, 9, Argument::kNone, ""},
    {FatalCode::kDiskFull, -1, Argument::kNone, "!!! Write error (maybe disk full)"},
    {FatalCode::kAreaDamaged, 12, Argument::kName, "!!! Area %s damaged, use SQFix"},
    {FatalCode::kRenameMove, 13, Argument::kName, "!!! Error while file %s rename/move"},
    {FatalCode::kAlreadyRunning, 14, Argument::kNone, "!!! It's seems that Kelvane already ran"},
    {FatalCode::kEmergency, 15, Argument::kNone, "!!! Emergency exit - internal error"},
}};

constexpr bool TableInCodeOrder() {
  for (size_t i = 0; i < kFatalTable.size(); ++i)
    if (static_cast<size_t>(kFatalTable[i].code) != i) return false;
  return true;
}
// Find uses the code as an index, so a row out of place would give another condition's message and
// exit value; here it stops the build.
static_assert(TableInCodeOrder(), "the fatal table is indexed by code");

// Null for a code beyond the table; both callers test for it.
const FatalEntry* Find(FatalCode code) {
  const auto i = static_cast<size_t>(code);
  return i < kFatalTable.size() ? &kFatalTable[i] : nullptr;
}

}  // namespace

// The part after the last slash: "src/run/a.cc" gives "a.cc", and a path without a slash is
// returned whole.
std::string Fatal::module() const {
  std::string path = where_.file_name();
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void RaiseFatal(FatalCode code, std::string arg, int os_error, SourceLocation where) {
  throw Fatal(code, std::move(arg), os_error, where);
}

std::string FatalMessage(FatalCode code, const std::string& arg, int os_error) {
  const FatalEntry* e = Find(code);
  if (e == nullptr) return {};
  char buf[513];
  switch (e->argument) {
    case Argument::kNone: return e->message;
    case Argument::kName: {
      // Only the open/create message names the OS error as well.
      const std::string name = arg.substr(0, 255);
      // The name comes first, then the number, as the open/create format expects; formats with
      // just %s leave the extra argument unused, which printf permits. The name is cut to 255
      // bytes, so the text fits the buffer.
      std::snprintf(buf, sizeof buf, e->message, name.c_str(), os_error);
      return buf;
    }
    case Argument::kOsError: std::snprintf(buf, sizeof buf, e->message, os_error); return buf;
  }
  return {};
}

// An unknown code gives 0, the same as kNone. Negative values show up in the low 8 bits: -2
// becomes 254.
int FatalExitValue(FatalCode code) {
  const FatalEntry* e = Find(code);
  return e == nullptr ? 0 : e->exit_value;
}

}  // namespace kv
