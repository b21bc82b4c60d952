#include "msgbase/message_area.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "msgbase/message_base.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

MessageArea::MessageArea(MessageBase& base, AreaRecord a) : area(std::move(a)), base_(base) {}

MessageArea::~MessageArea() = default;

void MessageArea::LoadRing(size_t n, uint32_t generation) {
  Files& files = base_.io().files;
  const std::string path = RingPath();
  // Opened through the run's system-call seam, so that tests can make an
  // open fail.
  int fd = files.io().Open(path.c_str(), O_RDWR, 0666);
  bool created = false;
  if (fd < 0) {
    fd = files.io().Open(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) RaiseFatal(FatalCode::kOpenCreate, path, errno);
    created = true;
  }
  dupes.file = File(files, fd, path);
  dupes.ring = DupeRing::Empty(n);
  dupes.length = created ? 0 : dupes.file.Length();
  if (!created) {
    std::vector<uint8_t> bytes(DupeRing::EncodedSize(n));
    size_t got = dupes.file.PRead(0, bytes.data(), bytes.size());
    bytes.resize(got);
    DupeRing ring;
    // A file shorter than the ring (written while the ring was smaller)
    // gives zeros for the missing records; one without counters an empty
    // ring.
    if (ring.DecodeFrom(bytes, n, nullptr, DupeRing::ShortFile::kZeroFill)) {
      if (!ring.CountersConsistent())
        base_.io().Log(1, Format("!!! File %s possibly corrupted", path.c_str()));
      dupes.ring = std::move(ring);
    }
  }
  dupes.loaded = true;
  dupes.changed = false;
  dupes.generation = generation;
}

void MessageArea::SaveRing() {
  if (!dupes.file.is_open() || !dupes.changed) return;
  // What the toss forwarded of the messages whose keys the ring holds is
  // synced first.
  if (TossJournal* journal = base_.journal()) journal->BeforeAreaWrite();
  // Written over in place and cut afterwards: a run that ends between the
  // two steps leaves a whole ring, never an empty file.
  std::vector<uint8_t> bytes = dupes.ring.Encode();
  dupes.file.PWrite(0, bytes.data(), bytes.size());
  if (dupes.length > bytes.size()) dupes.file.Truncate(bytes.size());
  dupes.length = bytes.size();
  dupes.file.Flush();
  dupes.changed = false;
}

void MessageArea::ReloadRing(uint32_t generation) {
  if (!dupes.loaded || !dupes.changed) return;
  dupes.file.Close();
  LoadRing(dupes.ring.records.size(), generation);
}

}  // namespace kv
