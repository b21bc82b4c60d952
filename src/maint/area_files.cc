#include "maint/area_files.h"

#include "msgbase/area_rewrite.h"
#include "run/text.h"

namespace kv {

std::string NamesInWords(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

void KeepLeftovers(const RunIo& io, const AreaRecord& area) {
  if (!HasAsideFiles(io.files, area)) return;
  const std::string kept = KeepAside(io.files, area);
  io.LogShow(1, Format("??? Files of Bad Area %s left by an earlier run are kept as %s",
                       area.tag.c_str(), KeptFileNames(area, kept).front().c_str()));
}

}  // namespace kv
