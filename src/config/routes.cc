#include "config/routes.h"

#include "config/config.h"
#include "config/line_reader.h"
#include "config/reader_state.h"
#include "run/run.h"
#include "run/text.h"

namespace kv {

std::optional<FtnAddress> RouteRules::Lookup(const FtnAddress& dest) const {
  if (direct.MatchesAny(dest)) return dest;
  for (const AddressList& entry : routes)
    if (entry.MatchesAny(dest)) return entry.front().address;
  return std::nullopt;
}

namespace {

// The first character of an address word: a digit, or one of the short
// forms ("/node", ":net/node", ".point").
bool StartsAddress(std::string_view word) {
  if (word.empty()) return false;
  char c = word.front();
  return (c >= '0' && c <= '9') || c == '/' || c == ':' || c == '.';
}

// Parses `first` and every further word of the line; addresses whose zone
// is 0 are left out.
void AddAddresses(AddressParser& addresses, LineReader& lr, std::string_view first,
                  AddressList& list) {
  for (std::string_view w = first;; w = lr.NextWord()) {
    if (w.empty() && lr.at_eol()) return;
    if (w.empty()) continue;
    FtnAddress a = addresses.Parse(w);
    if (!a.empty()) list.Add(a);
  }
}

}  // namespace

void ReadRouteCfg(RunIo io, AddressParser& addresses, Config& cfg, bool check) {
  File in = OpenConfigPart(io, cfg, io.files.Resolve(cfg.routing), check);
  if (!in.is_open()) return;
  LineReader lr(in, kMainChunk, cfg.routing);
  RouteRules& rules = cfg.routes;
  while (lr.NextLine()) {
    std::string_view word = lr.NextWord();
    if (word.empty() && lr.at_eol()) continue;
    if (!word.empty() && word.front() == ';') continue;
    addresses.set_default_address(cfg.main_address());
    if (StartsWith(word, "Route")) {
      std::string_view first = lr.NextWord();
      // "Route Hold ..." and other flavoured forms are not ours: skipped.
      if (!StartsAddress(first)) continue;
      AddressList entry;
      AddAddresses(addresses, lr, first, entry);
      if (!entry.empty()) rules.routes.push_back(std::move(entry));
    } else if (StartsWith(word, "Direct")) {
      AddAddresses(addresses, lr, lr.NextWord(), rules.direct);
    } else if (StartsWith(word, "NoTouch")) {
      AddAddresses(addresses, lr, lr.NextWord(), rules.notouch);
    } else {
      ReportUnknownKeyword(io, cfg, lr, word, check);
    }
  }
}

}  // namespace kv
