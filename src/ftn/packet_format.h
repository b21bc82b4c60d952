#pragma once

// The fixed parts of an FTN packet: the 58-byte packet header in its three
// variants (FTS-0001 type 2, type 2+ and type 2.2), the type 2+ header
// this system writes, and the 34-byte fixed part of a packed message.
//
// Pure codecs: bytes in, record out. DecodeFrom reads from the start of a
// byte span (which may go on past the record), checks the length first,
// and on failure returns false, leaves the record unchanged and, when
// `error` is given, stores a text naming the record and the bad field.
// All numbers are little-endian.
//
// Errors: a record that does not decode is a false result naming the bad
// field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/address.h"

namespace kv {

enum class PacketVariant {
  kType2,      // FTS-0001
  kType2Plus,  // with the capability word and its byte-swapped copy
  kType22,     // sub-version 2 at offset 16
};

// "2", "2+" or "2.2".
const char* PacketVariantName(PacketVariant v);

// Header field offsets. Where the variants differ the name says which one
// uses the field; the date fields of type 2 and 2+ hold the points of 2.2.
struct PacketHeaderLayout {
  static constexpr size_t kEncodedSize = 58;
  static constexpr size_t kPasswordWidth = 8;

  static constexpr size_t kOrigNodeOffset = 0;
  static constexpr size_t kDestNodeOffset = 2;
  static constexpr size_t kYearOffset = 4;   // 2.2: orig point
  static constexpr size_t kMonthOffset = 6;  // 0-11; 2.2: dest point
  static constexpr size_t kDayOffset = 8;
  static constexpr size_t kHourOffset = 10;
  static constexpr size_t kMinuteOffset = 12;
  static constexpr size_t kSecondOffset = 14;
  static constexpr size_t kBaudOffset = 16;        // 2.2: sub-version, 2
  static constexpr size_t kPacketTypeOffset = 18;  // 2, not tested on reading
  static constexpr size_t kOrigNetOffset = 20;
  static constexpr size_t kDestNetOffset = 22;
  static constexpr size_t kProductCodeLowOffset = 24;
  static constexpr size_t kRevisionMajorOffset = 25;
  static constexpr size_t kPasswordOffset = 26;  // 8 bytes, NUL-padded
  static constexpr size_t kOrigZoneOffset = 34;
  static constexpr size_t kDestZoneOffset = 36;
  static constexpr size_t kAuxNetOffset = 38;          // 2+; 2.2: orig domain
  static constexpr size_t kCapabilityCopyOffset = 40;  // 2+: byte-swapped
  static constexpr size_t kProductCodeHighOffset = 42;
  static constexpr size_t kRevisionMinorOffset = 43;
  static constexpr size_t kCapabilityWordOffset = 44;
  static constexpr size_t kOrigZone2Offset = 46;  // 2+; 2.2: dest domain
  static constexpr size_t kDestZone2Offset = 48;
  static constexpr size_t kOrigPoint2PlusOffset = 50;
  static constexpr size_t kDestPoint2PlusOffset = 52;
  static constexpr size_t kProductDataOffset = 54;  // 4 bytes

  static constexpr uint16_t kPacketType = 2;
  static constexpr uint16_t kSubVersion22 = 2;
  static constexpr uint16_t kAuxNetMarker = 0xFFFF;  // 2+ orig net: see aux net
};

// What the reader takes from a packet header. The date, product fields
// and domains are not used and not kept.
struct PacketHeader {
  static constexpr size_t kEncodedSize = PacketHeaderLayout::kEncodedSize;

  PacketVariant variant = PacketVariant::kType2;
  FtnAddress origin;  // points are 0 for plain type 2
  FtnAddress destination;
  std::string password;  // the 8 bytes at offset 26 up to the first NUL

  // Detects the variant in this order: 2.2 when the word at 16 is 2; 2+
  // when the capability word at 44 is not 0 and equals the copy at 40 with
  // its bytes swapped; plain 2 otherwise. Then takes the addresses as the
  // variant places them (2+: a zone of 0 at 34/36 is taken from 46/48, an
  // orig net of 0xFFFF from the aux net at 38). Only a short span is
  // refused.
  bool DecodeFrom(std::span<const uint8_t> in, std::string* error = nullptr);
};

// The type 2+ header this system writes at the start of every packet it
// creates. The date values are the caller's: month counts 0 to 11.
struct PacketHeader2Plus {
  static constexpr size_t kEncodedSize = PacketHeaderLayout::kEncodedSize;
  static constexpr uint8_t kProductCodeLow = 0xFE;
  static constexpr uint8_t kProductCodeHigh = 0;
  static constexpr uint8_t kRevisionMajor = 0;
  static constexpr uint8_t kRevisionMinor = 95;
  static constexpr uint16_t kCapabilityWord = 0x0001;
  static constexpr uint16_t kCapabilityCopy = 0x0100;

  FtnAddress origin;       // our address for the link
  FtnAddress destination;  // the link
  std::string password;    // at most 8 bytes are written, NUL-padded; all 8
                           // used leaves no NUL
  uint16_t year = 0;
  uint16_t month = 0;  // 0-11
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;

  // Appends exactly kEncodedSize bytes: baud 0, packet type 2, the origin
  // net also as aux net, the zones twice, the points at 50/52, 4 zero
  // bytes of product data.
  void EncodeTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Encode() const;
};

// The fixed part of a packed message: seven words and the 20-byte date
// field. The date is kept as the raw 20 bytes because the duplicate key is
// computed over them exactly as they stood in the packet.
struct PackedMessageHeader {
  static constexpr size_t kEncodedSize = 34;
  static constexpr size_t kDateWidth = 20;
  static constexpr uint16_t kMessageType = 2;  // bytes 02 00: the signature

  static constexpr size_t kMessageTypeOffset = 0;
  static constexpr size_t kOrigNodeOffset = 2;
  static constexpr size_t kDestNodeOffset = 4;
  static constexpr size_t kOrigNetOffset = 6;
  static constexpr size_t kDestNetOffset = 8;
  static constexpr size_t kAttributeOffset = 10;
  static constexpr size_t kCostOffset = 12;
  static constexpr size_t kDateOffset = 14;

  uint16_t orig_node = 0;
  uint16_t dest_node = 0;
  uint16_t orig_net = 0;
  uint16_t dest_net = 0;
  uint16_t attribute = 0;
  uint16_t cost = 0;
  std::array<uint8_t, kDateWidth> date{};

  // The date field up to its first NUL (all 20 bytes when it has none).
  std::string DateText() const;
  // Sets the date field to at most 19 characters of `text`, the rest 0.
  void SetDateText(std::string_view text);

  // Appends exactly kEncodedSize bytes, message type 2 first.
  void EncodeTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Encode() const;
  // Refuses a short span and a message type other than 2.
  bool DecodeFrom(std::span<const uint8_t> in, std::string* error = nullptr);

  friend bool operator==(const PackedMessageHeader&, const PackedMessageHeader&) = default;
};

}  // namespace kv
