#pragma once

// The one way a run ends early: raise Fatal with a code from the table
// below. Only main() catches it; it then runs the exit routine, which
// reports the condition, removes the run's work files and exits with the
// status that belongs to the code. Destructors release locks, work files
// and open areas while the exception unwinds.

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

enum FatalCode : int {
  kFatalNone = 0,
  kFatalMemory = 1,
  kFatalOpenCreate = 2,
  kFatalSpawn = 3,
  kFatalInternal = 4,
  kFatalUnknownArea = 5,
  kFatalMissingFile = 6,
  kFatalReadWrite = 7,
  kFatalNoBadArea = 8,
  kFatalNoDupeArea = 9,
  kFatalUsage = 10,
  kFatalDiskFull = 11,
  kFatalAreaDamaged = 12,
  kFatalRenameMove = 13,
  kFatalAlreadyRunning = 14,
  kFatalEmergency = 15,
};

class Fatal : public std::exception {
 public:
  Fatal(int code, std::string arg, int os_error, SourceLocation where)
      : code_(code), arg_(std::move(arg)), os_error_(os_error), where_(where) {}

  int code() const { return code_; }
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
  int code_;
  std::string arg_;
  int os_error_;
  SourceLocation where_;
};

[[noreturn]] void RaiseFatal(int code, std::string arg = {}, int os_error = 0,
                             SourceLocation where = SourceLocation::current());

// The message line of a code ("!!! ..."); empty for codes without one.
std::string FatalMessage(int code, const std::string& arg, int os_error);

// The signed exit value of a code (-1 for memory errors, 9 for usage ...).
int FatalExitValue(int code);

// The usage text printed with code 10, six lines exactly.
extern const char kUsageText[];

}  // namespace kv
