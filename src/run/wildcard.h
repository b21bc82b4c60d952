#pragma once

#include <string_view>

namespace kv {

// The wildcard match of area tags (auto-subscribe masks, DomainGate area
// masks, area selection by pattern), letters compared without regard to
// case: "?" takes any one character; "*" followed by an ordinary
// character skips the name up to the first occurrence of that character
// (there is no backtracking); "*" at the end takes the rest; "*" followed
// by "*" or "?" takes nothing by itself. When the name is used up, the
// remaining "*" and "?" are passed over; the match succeeds only when
// pattern and name end together.
//
// Errors: nothing here fails.
bool WildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace kv
