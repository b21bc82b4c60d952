#include "run/fatal.h"

#include <cstdio>

namespace kv {

const char kUsageText[] =
    "\r\nUsage:\r\n  Kelvane [<key...>] <command...> [<node>],\r\n\r\n"
    "Keys:  -c<filename> | -f<filename> | -q | -t\r\n"
    "Commands:  In, Out, Pack, Send, Squash, Link, Post, Purge,\r\n"
    "           Kill, Serv, Hand, ReScan, Bad\r\n"
    "Node - full or short 4-D FTN address\r\n\r\n"
    "For further information about keys and commands read Kelvane.Doc\r\n";

std::string Fatal::module() const {
  std::string path = where_.file_name();
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void RaiseFatal(int code, std::string arg, int os_error, SourceLocation where) {
  throw Fatal(code, std::move(arg), os_error, where);
}

std::string FatalMessage(int code, const std::string& arg, int os_error) {
  char buf[513];
  std::string name = arg.substr(0, 255);
  switch (code) {
    case kFatalMemory:
      return "!!! Memory allocation error";
    case kFatalOpenCreate:
      std::snprintf(buf, sizeof buf, "!!! File %s open/create error, OS error %d", name.c_str(),
                    os_error);
      return buf;
    case kFatalSpawn:
      return "!!! SPAWN error - not enough resources for run external progpam";
    case kFatalInternal:
      std::snprintf(buf, sizeof buf, "!!! Internal program error, OS error %d", os_error);
      return buf;
    case kFatalUnknownArea:
      std::snprintf(buf, sizeof buf, "!!! Unknown area name %s", name.c_str());
      return buf;
    case kFatalMissingFile:
      std::snprintf(buf, sizeof buf, "!!! Can't find file %s", name.c_str());
      return buf;
    case kFatalReadWrite:
      std::snprintf(buf, sizeof buf, "!!! Read/write error, OS error %d", os_error);
      return buf;
    case kFatalNoBadArea:
      return "!!! Can't find BadArea";
    case kFatalNoDupeArea:
      return "!!! Can't find DupeArea";
    case kFatalDiskFull:
      return "!!! Write error (maybe disk full)";
    case kFatalAreaDamaged:
      std::snprintf(buf, sizeof buf, "!!! Area %s damaged, use SQFix", name.c_str());
      return buf;
    case kFatalRenameMove:
      std::snprintf(buf, sizeof buf, "!!! Error while file %s rename/move", name.c_str());
      return buf;
    case kFatalAlreadyRunning:
      return "!!! It's seems that Kelvane already ran";
    case kFatalEmergency:
      return "!!! Emergency exit - internal error";
    default:
      return {};
  }
}

int FatalExitValue(int code) {
  switch (code) {
    case kFatalMemory:
    case kFatalOpenCreate:
    case kFatalReadWrite:
    case kFatalDiskFull:
      return -1;
    case kFatalSpawn:
      return -2;
    case kFatalInternal:
      return -3;
    case kFatalUnknownArea:
    case kFatalNoBadArea:
    case kFatalNoDupeArea:
      return 11;
    case kFatalMissingFile:
      return 10;
    case kFatalUsage:
      return 9;
    case kFatalAreaDamaged:
      return 12;
    case kFatalRenameMove:
      return 13;
    case kFatalAlreadyRunning:
      return 14;
    case kFatalEmergency:
      return 15;
    default:
      return 0;
  }
}

}  // namespace kv
