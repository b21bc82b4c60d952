#pragma once

// The state shared by the keyword handlers while the configuration files
// are read.

#include <string>

#include "config/area_store.h"
#include "config/config.h"
#include "config/line_reader.h"
#include "run/files.h"
#include "run/run.h"

namespace kv {

struct ConfigReader {
  Run& run;
  Config& cfg;
  AreaStore& store;
  // The MakeAreaList file while one is open, and its template.
  File area_list;
  // 0 while the main file is read, 1 inside an included file.
  int level = 0;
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

// The normal form of a link line, as the Echo Manager writes it back.
std::string LinkLineNormalForm(const LinkRecord& link);

}  // namespace kv
