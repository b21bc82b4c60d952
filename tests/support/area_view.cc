/*
 * Turns the stored messages of a Squish or JAM base into one common list and prints that list as
 * text. ViewArea picks the converter, and both converters work in two passes: the first maps
 * message ids or numbers to list positions, the second fills the views. Reply links can therefore
 * point forward as well as back, and they come out as positions, which can be compared between
 * bases that number their messages differently. DescribeArea and AreaSubjects are built on
 * ViewArea and keep its order.
 */
#include "support/area_view.h"

#include <map>

#include "msgbase/jam_format.h"
#include "run/dates.h"
#include "run/text.h"
#include "support/hex.h"
#include "support/jam_reader.h"
#include "support/squish_reader.h"

namespace kv::test {
namespace {

// An address as JAM's OADDRESS and DADDRESS write it.
std::string AddressText(const FtnAddress& a) {
  std::string s = Format("%u:%u/%u", a.zone, a.net, a.node);
  // A point of 0 is left out: zone 2, net 50, node 7 gives "2:50/7", and with point 3 "2:50/7.3".
  if (a.point != 0) s += Format(".%u", a.point);
  return s;
}

// The position of `key` in `places`, -1 when it is not there.
long PlaceOf(const std::map<uint32_t, long>& places, uint32_t key) {
  const auto it = places.find(key);
  // Key 0 means "no link" in both formats, so it gives -1 even if a stored message carries the
  // number 0.
  return key == 0 || it == places.end() ? -1 : it->second;
}

std::vector<AreaMessageView> ViewSquish(const std::string& path) {
  const std::vector<StoredMessage> stored = ReadSquish(path);
  std::map<uint32_t, long> places;
  // If an id occurs twice, the later message takes the place.
  for (size_t i = 0; i < stored.size(); ++i) places[stored[i].unique_id] = static_cast<long>(i);
  std::vector<AreaMessageView> out;
  for (const StoredMessage& s : stored) {
    const SquishMessageHeader& h = s.header;
    AreaMessageView v;
    v.from = h.from;
    v.to = h.to;
    v.subject = h.subject;
    v.origin = AddressText(h.origin);
    v.destination = AddressText(h.destination);
    // Only the low 16 bits are kept for comparison; the scanned flag below is tested on the full
    // value, before anything is cut off.
    v.attributes = static_cast<uint16_t>(h.attributes & 0xFFFF);
    v.scanned = (h.attributes & SquishMessageHeader::kScannedFlag) != 0;
    v.written = h.date_written;
    v.reply_to = PlaceOf(places, h.reply_to);
    // Empty slots are skipped, but an id that is not in the list is kept as -1, so a dangling link
    // stays visible in the description.
    for (uint32_t r : h.replies)
      if (r != 0) v.replies.push_back(PlaceOf(places, r));
    v.control = s.control;
    v.text = s.text;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<AreaMessageView> ViewJam(const std::string& path) {
  std::vector<JamStored> stored = ReadJam(path);
  // Must come before the positions are taken, so that they count only the messages shown. With
  // numbers 1, 2 and 3 and number 2 deleted, message 3 is at position 1 and a link to 2 gives -1.
  std::erase_if(stored, [](const JamStored& m) { return m.deleted(); });
  std::map<uint32_t, long> places;
  std::map<uint32_t, const JamStored*> by_number;
  for (size_t i = 0; i < stored.size(); ++i) {
    places[stored[i].number] = static_cast<long>(i);
    // Points into `stored`, which must not grow, shrink or be reordered from here on.
    by_number[stored[i].number] = &stored[i];
  }
  std::vector<AreaMessageView> out;
  for (const JamStored& s : stored) {
    const JamMessageHeader& h = s.header;
    AreaMessageView v;
    v.from = s.Field(JamSubfieldId::kSenderName);
    v.to = s.Field(JamSubfieldId::kReceiverName);
    v.subject = s.Field(JamSubfieldId::kSubject);
    // A base without addresses reads as a Squish header of zeros.
    v.origin = s.Field(JamSubfieldId::kOAddress);
    if (v.origin.empty()) v.origin = "0:0/0";
    v.destination = s.Field(JamSubfieldId::kDAddress);
    if (v.destination.empty()) v.destination = "0:0/0";
    v.attributes = FtsAttributesOfJam(h.attribute);
    v.scanned = (h.attribute2 & 1) != 0;
    // Brought to the DOS stamp that the Squish view carries, so that Describe can print both
    // alike.
    v.written = StampFromJamDate(h.date_written);
    v.reply_to = PlaceOf(places, h.reply_to);
    // The replies: the first one, then each one's next, as far as they
    // lead within the area (a loop ends where it comes back).
    for (uint32_t r = h.reply_1st; r != 0 && v.replies.size() < stored.size();) {
      v.replies.push_back(PlaceOf(places, r));
      const auto it = by_number.find(r);
      // A number outside the list has been recorded as -1 and ends the walk, since its next link
      // cannot be read. A loop is ended by the size limit: in an area of two, if the reply at
      // position 1 names itself as next, the result is 1, 1.
      r = it == by_number.end() ? 0 : it->second->header.reply_next;
    }
    v.control = s.Control();
    v.text = s.FullText();
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::string AreaMessageView::Describe() const {
  std::string s =
      Format("from [%s] to [%s] subject [%s]\n", from.c_str(), to.c_str(), subject.c_str());
  std::string date = "none";
  if (written != 0) {
    ParsedDate d;
    // The date is in the low word and the time in the high word: 0x60005A21 splits into date
    // 0x5A21 and time 0x6000.
    UnpackDateWord(static_cast<uint16_t>(written & 0xFFFF), d);
    UnpackTimeWord(static_cast<uint16_t>(written >> 16), d);
    date = FormatFtsDate(d);
  }
  s += Format("%s -> %s attributes %04x scanned %d written %s\n", origin.c_str(),
              destination.c_str(), attributes, scanned, date.c_str());
  s += Format("reply to %ld, replies", reply_to);
  for (long r : replies) s += Format(" %ld", r);
  s += "\ncontrol [" + ReadableText(control) + "]\ntext [" + ReadableText(text) + "]\n";
  return s;
}

std::vector<AreaMessageView> ViewArea(const std::string& path, AreaFormat format) {
  // Any format other than kJam is read as Squish.
  return format == AreaFormat::kJam ? ViewJam(path) : ViewSquish(path);
}

std::string DescribeArea(const std::string& path, AreaFormat format) {
  std::string s;
  const std::vector<AreaMessageView> views = ViewArea(path, format);
  // Numbering starts at 0, so "#2" is the message that "reply to 2" means.
  for (size_t i = 0; i < views.size(); ++i) s += Format("#%zu ", i) + views[i].Describe();
  return s;
}

std::vector<std::string> AreaSubjects(const std::string& path, AreaFormat format) {
  std::vector<std::string> out;
  for (const AreaMessageView& v : ViewArea(path, format)) out.push_back(v.subject);
  return out;
}

}  // namespace kv::test
