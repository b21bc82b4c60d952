#pragma once

// The one way a run ends early: raise Fatal with a code from the table in
// fatal.cc. Only main() catches it; it then runs the exit routine, which
// reports the condition, removes the run's work files and exits with the
// status that belongs to the code. Destructors release locks, work files
// and open areas while the exception unwinds.
//
// Errors: RaiseFatal always throws Fatal; nothing here fails otherwise.

#include <exception>
#include <string>

namespace kv {

// Where a fatal condition was raised: the source file and line. Built from
// the compiler's __builtin_FILE/__builtin_LINE so that a default argument
// captures the caller's place.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};

// The fatal conditions; the numbers are the codes the log and the
// documentation use.
enum class FatalCode : int {
  kNone = 0,
  kMemory = 1,
  kOpenCreate = 2,
  kSpawn = 3,
  kInternal = 4,
  kUnknownArea = 5,
  kMissingFile = 6,
  kReadWrite = 7,
  kNoBadArea = 8,
  kNoDupeArea = 9,
  kUsage = 10,
  kDiskFull = 11,
  kAreaDamaged = 12,
  kRenameMove = 13,
  kAlreadyRunning = 14,
  kEmergency = 15,
};

class Fatal : public std::exception {
 public:
  Fatal(FatalCode code, std::string arg, int os_error, SourceLocation where)
      : code_(code), arg_(std::move(arg)), os_error_(os_error), where_(where) {}

  FatalCode code() const { return code_; }
  // The file or area name the message names (codes 2, 5, 6, 12, 13).
  const std::string& arg() const { return arg_; }
  // The system error number for codes 2, 4 and 7.
  int os_error() const { return os_error_; }
  const SourceLocation& where() const { return where_; }
  // The source module name: the file name of the raising place without
  // its directories.
  std::string module() const;
  const char* what() const noexcept override { return "kelvane fatal error"; }

 private:
  FatalCode code_;
  std::string arg_;
  int os_error_;
  SourceLocation where_;
};

[[noreturn]] void RaiseFatal(FatalCode code, std::string arg = {}, int os_error = 0,
                             SourceLocation where = SourceLocation::current());

// The message line of a code ("!!! ..."); empty for codes without one.
std::string FatalMessage(FatalCode code, const std::string& arg, int os_error);

// The signed exit value of a code (-1 for memory errors, 9 for usage ...).
int FatalExitValue(FatalCode code);

}  // namespace kv
