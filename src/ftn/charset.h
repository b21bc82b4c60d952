#pragma once

// The CHRS control line of the messages the node writes itself (posts,
// the report post, Echo Manager replies, KILL reports): it names the
// character set of their text (the Charset keyword) so that readers need
// not guess. Text of 7-bit bytes only needs no name, and none is written.

#include <initializer_list>
#include <string>
#include <string_view>

namespace kv {

// Whether `text` holds a byte above 127.
bool HasEightBitByte(std::string_view text);

// The control line of a message of the node's own, byte 01 first and
// without a line end: "\x01CHRS: <charset> 2", level 4 for UTF-8 (letter
// case ignored), when one of `texts` (its names, subject, text, closing
// lines) holds a byte above 127 or `eight_bit` says that a text read
// elsewhere does. Empty when `charset` is empty or everything is 7-bit.
std::string CharsetKludge(std::string_view charset, std::initializer_list<std::string_view> texts,
                          bool eight_bit = false);

}  // namespace kv
