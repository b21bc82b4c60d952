#include "ftn/charset.h"

#include "run/text.h"

namespace kv {

bool HasEightBitByte(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) > 127) return true;
  return false;
}

std::string CharsetKludge(std::string_view charset, std::initializer_list<std::string_view> texts,
                          bool eight_bit) {
  if (charset.empty()) return {};
  for (const std::string_view t : texts) eight_bit = eight_bit || HasEightBitByte(t);
  if (!eight_bit) return {};
  // The level tells how many bytes a character may take: 2 for the 8-bit
  // character sets, 4 for UTF-8.
  const char* level = EqualsNoCase(charset, "UTF-8") ? " 4" : " 2";
  return "\x01"
         "CHRS: " +
         std::string(charset) + level;
}

}  // namespace kv
