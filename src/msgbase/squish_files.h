#pragma once

// The pieces that walk and rewrite whole Squish areas share: reading the
// index and the frames of an open area through buffers (an area is read in
// a few large reads, not one per message; the buffered reader and writer
// of msgbase/rewrite_io.h), and the files that stand aside while an area
// is rewritten ("._qd", "._qi") or are kept after it ("<path>.kept.sqd",
// ...).
//
// Memory: each reader and writer holds one buffer of a fixed size,
// whatever the size of the area.
//
// Errors: read and write errors are fatal (7, 11); a rename that fails is
// fatal error 13; a file that cannot be created is fatal error 2. A frame
// that is not where the index says is a false result, never an exception.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/rewrite_io.h"
#include "msgbase/squish_format.h"
#include "run/files.h"

namespace kv {

// Reads the index records of an area in order, a block at a time; an
// empty record (offset 0) past the end of the file.
using IndexReader = RecordReader<SquishIndexRecord, 4096>;

// The frame header of the message frame at `offset` and the bytes of its
// stored header (valid until the next read), through `reader`. False when
// they cannot be those of a message: a frame that starts inside the base
// header, runs past the end of the file, has a wrong signature or is a
// freed frame.
bool ReadMessageFrame(FrameReader& reader, uint32_t offset, SquishFrameHeader* frame,
                      std::string_view* header);
// The same with the stored header decoded.
bool ReadStoredHeaders(FrameReader& reader, uint32_t offset, SquishFrameHeader* frame,
                       SquishMessageHeader* header);
// The date-arrived stamp in the bytes of a stored header.
uint32_t StoredArrival(std::string_view header);

// The files of an area while it stands aside: path + "._qd", path + "._qi".
std::string AsideData(const std::string& path);
std::string AsideIndex(const std::string& path);

// Puts the finished new base standing aside (path + "._qd", "._qi",
// written and flushed) in the place of the area's files so that ".sqd"
// and ".sqi" make one base at every moment: the old data file is hidden
// first (its header counts no messages), then the new index and last the
// new data file take their names. A run that ends between the steps
// leaves what the next opening of the area finishes
// (CompleteAsideRewrite). A rename that fails is fatal error 13.
void InstallAside(Files& files, const std::string& path);

// Removes the aside files of `path`, the data file first (a "._qi" left
// alone is never taken for a finished squash).
void RemoveAside(Files& files, const std::string& path);

// The files of a Squish base while it stands aside and as it is kept:
// the data file first, then the index (a "._qi" left alone is never taken
// for a finished squash, and the first kept file holds the messages).
inline constexpr AsideFile kSquishAsideFiles[] = {{"._qd", ".sqd"}, {"._qi", ".sqi"}};

}  // namespace kv
